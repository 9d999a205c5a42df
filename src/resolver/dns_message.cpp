#include "resolver/dns_message.hpp"

#include <algorithm>
#include <utility>

namespace resolver {
namespace {

constexpr std::size_t kHeaderSize = 12;
constexpr std::size_t kMaxLabel = 63;
constexpr std::size_t kMaxNameOctets = 255;
constexpr std::size_t kMaxPointerTarget = 0x3FFF;
// A name of 255 octets has at most 127 labels, and a pointer that leads to no label adds nothing,
// so no honest name needs more jumps than that. Without a bound, pointers that each lead two bytes
// back make every name of a reply cost thousands of jumps.
constexpr int kMaxPointerHops = 127;

util::Error error(std::string_view text) { return util::Error{std::string(text)}; }

void put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xFF));
}

void put32(std::string& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v >> 16));
  put16(out, static_cast<std::uint16_t>(v & 0xFFFF));
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Earlier names of one message, by the wire bytes of each of their suffixes, for compression.
struct SuffixTable {
  std::vector<std::pair<std::string, std::uint16_t>> entries;

  // Rewrites the name just written at `start` so that its longest suffix already known becomes a
  // pointer, and remembers the suffixes that were new. Offsets are relative to `base`.
  void compress(std::string& out, std::size_t base, std::size_t start) {
    std::vector<std::pair<std::size_t, std::string>> fresh;
    std::size_t p = start;
    while (static_cast<std::uint8_t>(out[p]) != 0) {
      std::string key = out.substr(p);
      for (const auto& [known, offset] : entries) {
        if (known == key) {
          out.resize(p);
          put16(out, static_cast<std::uint16_t>(0xC000 | offset));
          remember(fresh, base);
          return;
        }
      }
      fresh.emplace_back(p, std::move(key));
      p += 1 + static_cast<std::uint8_t>(out[p]);
    }
    remember(fresh, base);
  }

  void remember(std::vector<std::pair<std::size_t, std::string>>& fresh, std::size_t base) {
    for (auto& [pos, key] : fresh) {
      if (pos - base <= kMaxPointerTarget) {
        entries.emplace_back(std::move(key), static_cast<std::uint16_t>(pos - base));
      }
    }
  }
};

class Writer {
 public:
  Writer(std::string& out, bool compress) : out_(out), base_(out.size()), compress_(compress) {}

  util::Status name(std::string_view n) {
    const std::size_t start = out_.size();
    auto st = appendName(out_, n);
    if (st.ok() && compress_) table_.compress(out_, base_, start);
    return st;
  }

  util::Status record(const ResourceRecord& rr) {
    if (auto st = name(rr.Name); !st.ok()) return st;
    put16(out_, rr.Rrtype);
    put16(out_, rr.Class);
    put32(out_, rr.Ttl);
    const std::size_t lengthAt = out_.size();
    put16(out_, 0);
    if (rr.Rrtype == kTypeA) {
      out_.append(reinterpret_cast<const char*>(rr.A.data()), rr.A.size());
    } else if (rr.Rrtype == kTypeOPT) {
      for (const auto& o : rr.Option) {
        if (o.Data.size() > 0xFFFF) return error(kBadRdata);
        put16(out_, o.Code);
        put16(out_, static_cast<std::uint16_t>(o.Data.size()));
        out_ += o.Data;
      }
    } else {
      out_ += rr.Data;
    }
    const std::size_t length = out_.size() - lengthAt - 2;
    if (length > 0xFFFF) return error(kBadRdata);
    out_[lengthAt] = static_cast<char>(length >> 8);
    out_[lengthAt + 1] = static_cast<char>(length & 0xFF);
    return util::okStatus();
  }

 private:
  std::string& out_;
  std::size_t base_;
  bool compress_;
  SuffixTable table_;
};

// Label bytes that a name's presentation form escapes: dots, backslashes, blanks and every byte
// that is not printable ASCII.
constexpr std::array<bool, 256> kNeedsEscape = [] {
  std::array<bool, 256> t{};
  for (int b = 0; b < 256; ++b) t[b] = b < 0x21 || b > 0x7E || b == '.' || b == '\\';
  return t;
}();

// Bounds-checked reading of a message held in memory.
class Reader {
 public:
  explicit Reader(std::string_view wire) : w_(wire) {}

  bool has(std::size_t n) const { return w_.size() - pos_ >= n; }
  std::size_t pos() const { return pos_; }
  std::uint8_t byteAt(std::size_t p) const { return static_cast<std::uint8_t>(w_[p]); }
  std::uint16_t u16() {
    std::uint16_t v = static_cast<std::uint16_t>(byteAt(pos_) << 8 | byteAt(pos_ + 1));
    pos_ += 2;
    return v;
  }
  std::uint32_t u32() {
    std::uint32_t hi = u16();
    return hi << 16 | u16();
  }

  // Reads a possibly compressed name into presentation form. A pointer must lead strictly before
  // the start of the stretch of labels that holds it, so every jump goes further back and the
  // walk ends; the 255-octet limit bounds the labels read in between, and kMaxPointerHops the
  // jumps.
  util::Status name(std::string& out) {
    out.clear();
    std::size_t p = pos_;
    std::size_t stretchStart = pos_;
    std::size_t octets = 0;
    int hops = 0;
    bool jumped = false;
    for (;;) {
      if (p >= w_.size()) return error(kShortBuffer);
      const std::uint8_t c = byteAt(p);
      switch (c & 0xC0) {
        case 0x00: {
          octets += 1 + c;
          if (octets > kMaxNameOctets) return error(kLongName);
          if (c == 0) {
            if (!jumped) pos_ = p + 1;
            if (out.empty()) out.assign(1, '.');
            return util::okStatus();
          }
          if (w_.size() - p - 1 < c) return error(kShortBuffer);
          appendLabel(out, std::string_view(w_.data() + p + 1, c));
          p += 1 + c;
          break;
        }
        case 0xC0: {
          if (p + 1 >= w_.size()) return error(kShortBuffer);
          const std::size_t target = (c & 0x3F) << 8 | byteAt(p + 1);
          if (target >= stretchStart) return error(kBadPointer);
          if (++hops > kMaxPointerHops) return error(kTooManyPointers);
          if (!jumped) pos_ = p + 2;
          jumped = true;
          stretchStart = target;
          p = target;
          break;
        }
        default:
          return error(kBadLabel);
      }
    }
  }

  util::Status record(ResourceRecord& rr) {
    if (auto st = name(rr.Name); !st.ok()) return st;
    if (!has(10)) return error(kShortBuffer);
    rr.Rrtype = u16();
    rr.Class = u16();
    rr.Ttl = u32();
    rr.Rdlength = u16();
    if (!has(rr.Rdlength)) return error(kShortBuffer);
    const std::size_t end = pos_ + rr.Rdlength;
    if (rr.Rrtype == kTypeA) {
      if (rr.Rdlength != rr.A.size()) return error(kBadRdlength);
      for (auto& b : rr.A) b = byteAt(pos_++);
    } else if (rr.Rrtype == kTypeOPT) {
      while (pos_ < end) {
        if (end - pos_ < 4) return error(kBadRdlength);
        EdnsOption o;
        o.Code = u16();
        const std::uint16_t len = u16();
        if (end - pos_ < len) return error(kBadRdlength);
        o.Data.assign(w_.substr(pos_, len));
        pos_ += len;
        rr.Option.push_back(std::move(o));
      }
    } else {
      rr.Data.assign(w_.substr(pos_, rr.Rdlength));
      pos_ = end;
    }
    return util::okStatus();
  }

  util::Status records(std::uint16_t count, std::vector<ResourceRecord>& list) {
    // A record takes at least 11 bytes, so the count cannot make us reserve more than the input
    // could hold.
    list.reserve(std::min<std::size_t>(count, (w_.size() - pos_) / 11));
    for (std::uint16_t i = 0; i < count; ++i) {
      if (auto st = record(list.emplace_back()); !st.ok()) return st;
    }
    return util::okStatus();
  }

 private:
  // Label bytes in presentation form: dots and backslashes escaped, bytes that are not printable
  // ASCII (or are blanks) as \DDD, so that appendName reads the text back to the same bytes.
  static void appendLabel(std::string& out, std::string_view label) {
    bool plain = true;
    for (char ch : label) plain &= !kNeedsEscape[static_cast<std::uint8_t>(ch)];
    if (plain) {
      out.append(label);
      out.push_back('.');
      return;
    }
    for (char ch : label) {
      const auto b = static_cast<std::uint8_t>(ch);
      if (ch == '.' || ch == '\\') {
        out.push_back('\\');
        out.push_back(ch);
      } else if (b < 0x21 || b > 0x7E) {
        out.push_back('\\');
        out.push_back(static_cast<char>('0' + b / 100));
        out.push_back(static_cast<char>('0' + b / 10 % 10));
        out.push_back(static_cast<char>('0' + b % 10));
      } else {
        out.push_back(ch);
      }
    }
    out.push_back('.');
  }

  std::string_view w_;
  std::size_t pos_ = 0;
};

}  // namespace

ResourceRecord makeOpt() {
  ResourceRecord rr;
  rr.Name.assign(1, '.');
  rr.Rrtype = kTypeOPT;
  rr.Class = kEdnsPayload;
  return rr;
}

util::Status appendName(std::string& out, std::string_view name) {
  if (name == ".") {
    out.push_back('\0');
    return util::okStatus();
  }
  std::size_t lengthAt = out.size();
  out.push_back('\0');
  std::size_t labelLength = 0;
  bool open = false;  // bytes seen since the last unescaped dot (or the start)
  for (std::size_t i = 0; i < name.size(); ++i) {
    char ch = name[i];
    if (ch == '.') {
      if (labelLength == 0) return error(kBadRdata);
      out[lengthAt] = static_cast<char>(labelLength);
      lengthAt = out.size();
      out.push_back('\0');
      labelLength = 0;
      open = false;
      continue;
    }
    if (ch == '\\') {
      if (i + 1 >= name.size()) return error(kBadRdata);
      if (i + 3 < name.size() && isDigit(name[i + 1]) && isDigit(name[i + 2]) &&
          isDigit(name[i + 3])) {
        const int v = (name[i + 1] - '0') * 100 + (name[i + 2] - '0') * 10 + (name[i + 3] - '0');
        ch = static_cast<char>(v % 256);
        i += 3;
      } else {
        ch = name[++i];
        if (ch == 't') ch = '\t';
        if (ch == 'r') ch = '\r';
        if (ch == 'n') ch = '\n';
      }
    }
    if (++labelLength > kMaxLabel) return error(kBadRdata);
    out.push_back(ch);
    open = true;
  }
  // The text must end with an unescaped dot, which wrote the terminating zero byte.
  if (open || name.empty()) return error(kBadRdata);
  return util::okStatus();
}

util::Status appendMessage(std::string& out, const DnsMessage& msg) {
  Writer w(out, msg.Compress);
  put16(out, msg.Id);
  std::uint8_t hi = static_cast<std::uint8_t>((msg.Opcode & 0xF) << 3);
  if (msg.Response) hi |= 0x80;
  if (msg.Authoritative) hi |= 0x04;
  if (msg.Truncated) hi |= 0x02;
  if (msg.RecursionDesired) hi |= 0x01;
  std::uint8_t lo = static_cast<std::uint8_t>(msg.Rcode & 0xF);
  if (msg.RecursionAvailable) lo |= 0x80;
  if (msg.Zero) lo |= 0x40;
  if (msg.AuthenticatedData) lo |= 0x20;
  if (msg.CheckingDisabled) lo |= 0x10;
  out.push_back(static_cast<char>(hi));
  out.push_back(static_cast<char>(lo));
  for (std::size_t n : {msg.Question.size(), msg.Answer.size(), msg.Ns.size(), msg.Extra.size()}) {
    if (n > 0xFFFF) return error(kBadRdata);
    put16(out, static_cast<std::uint16_t>(n));
  }
  for (const auto& q : msg.Question) {
    if (auto st = w.name(q.Name); !st.ok()) return st;
    put16(out, q.Qtype);
    put16(out, q.Qclass);
  }
  for (const auto* list : {&msg.Answer, &msg.Ns, &msg.Extra}) {
    for (const auto& rr : *list) {
      if (auto st = w.record(rr); !st.ok()) return st;
    }
  }
  return util::okStatus();
}

util::Result<std::string> encodeMessage(const DnsMessage& msg) {
  std::string out;
  if (auto st = appendMessage(out, msg); !st.ok()) return st.error();
  return out;
}

util::Result<DnsMessage> decodeMessage(std::string_view wire) {
  Reader r(wire);
  if (!r.has(kHeaderSize)) return error(kShortBuffer);
  DnsMessage m;
  m.Id = r.u16();
  const std::uint8_t hi = r.byteAt(2);
  const std::uint8_t lo = r.byteAt(3);
  r.u16();
  m.Response = hi & 0x80;
  m.Opcode = (hi >> 3) & 0xF;
  m.Authoritative = hi & 0x04;
  m.Truncated = hi & 0x02;
  m.RecursionDesired = hi & 0x01;
  m.RecursionAvailable = lo & 0x80;
  m.Zero = lo & 0x40;
  m.AuthenticatedData = lo & 0x20;
  m.CheckingDisabled = lo & 0x10;
  m.Rcode = lo & 0xF;
  const std::uint16_t qd = r.u16();
  const std::uint16_t an = r.u16();
  const std::uint16_t ns = r.u16();
  const std::uint16_t ar = r.u16();
  m.Question.reserve(std::min<std::size_t>(qd, (wire.size() - r.pos()) / 5));
  for (std::uint16_t i = 0; i < qd; ++i) {
    QuestionEntry& q = m.Question.emplace_back();
    if (auto st = r.name(q.Name); !st.ok()) return st.error();
    if (!r.has(4)) return error(kShortBuffer);
    q.Qtype = r.u16();
    q.Qclass = r.u16();
  }
  // A truncated reply's records may be cut anywhere; only its header and question count.
  if (m.Truncated) return m;
  if (auto st = r.records(an, m.Answer); !st.ok()) return st.error();
  if (auto st = r.records(ns, m.Ns); !st.ok()) return st.error();
  if (auto st = r.records(ar, m.Extra); !st.ok()) return st.error();
  return m;
}

}  // namespace resolver
