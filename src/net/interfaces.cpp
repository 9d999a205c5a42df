/*
 * Finds an adapter by exact name, or builds an error text listing those present. The pointer found
 * refers into the caller's vector and lasts only while that vector is unchanged.
 */
#include "net/interfaces.hpp"

namespace net {

const Adapter* findAdapter(const std::vector<Adapter>& adapters, std::string_view name) {
  for (const Adapter& a : adapters) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

std::string noSuchAdapter(const std::vector<Adapter>& adapters) {
  std::string text(kNoSuchInterface);
  if (adapters.empty()) return text;
  text += "; adapters: ";
  bool first = true;
  for (const Adapter& a : adapters) {
    if (!first) text += ", ";
    first = false;
    text += a.name;
    if (!a.friendlyName.empty()) text += " (" + a.friendlyName + ")";
    if (!a.ipv4.empty()) text += " " + a.ipv4.front();
  }
  return text;
}

}  // namespace net
