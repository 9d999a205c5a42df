// The Debian package built with cpack from this build tree: its files, its computed dependencies,
// and a dpkg install, removal and purge in a private root directory.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "support/shell.hpp"
#include "support/test_ca.hpp"

namespace {

using testsupport::shell;
namespace fs = std::filesystem;

const std::vector<std::string> kFiles = {
    "./etc/default/tamsel-proxy",
    "./etc/logrotate.d/tamsel-proxy",
    "./usr/bin/tamsel-proxy",
    "./usr/lib/systemd/system/tamsel-proxy.service",
    "./usr/lib/systemd/system/tamsel-proxy@.service",
    "./usr/share/doc/tamsel-proxy/changelog.gz",
    "./usr/share/doc/tamsel-proxy/copyright",
    "./usr/share/man/man1/tamsel-proxy.1.gz",
};
// The settings files, which a removal keeps.
const std::vector<std::string> kConffiles = {
    "./etc/default/tamsel-proxy",
    "./etc/logrotate.d/tamsel-proxy",
};

// The output of a command that prints one line, without its line feed.
std::string oneLine(const std::string& cmd) {
  std::string out = shell(cmd).output;
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

using testsupport::executable;

// The paths of the entries of `tree` that are not directories, as "./a/b", sorted; entries below
// `skip` (relative, "" for none) are left out.
std::vector<std::string> filesUnder(const std::string& tree, const std::string& skip = "") {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(tree)) {
    const std::string rel = fs::relative(e.path(), tree).string();
    if (!skip.empty() && rel.rfind(skip, 0) == 0) continue;
    if (!e.is_directory() || e.is_symlink()) out.push_back("./" + rel);
  }
  std::sort(out.begin(), out.end());
  return out;
}

class DebianPackage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (TAMSEL_SANITIZED || ::access("/usr/bin/dpkg-shlibdeps", X_OK) != 0) return;
    dir_ = new testsupport::TempDir();
    cpack_ = shell(std::string(TAMSEL_CPACK) + " --config " + TAMSEL_BUILD_DIR +
                   "/CPackConfig.cmake -G DEB -B " + dir_->path() + " 2>&1");
    for (const auto& e : fs::directory_iterator(dir_->path())) {
      if (e.path().extension() == ".deb") debs_.push_back(e.path().string());
    }
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    // The package is made from the Release build. A sanitizer build's binary needs the sanitizer
    // runtimes and is never shipped: packaging it would test those, not the project's package.
    if (TAMSEL_SANITIZED) GTEST_SKIP() << "no package is made from a sanitizer build";
    if (dir_ == nullptr) {
      GTEST_SKIP() << "dpkg-shlibdeps is not installed (Debian package dpkg-dev)";
    }
    ASSERT_EQ(cpack_.status, 0) << cpack_.output;
    ASSERT_EQ(debs_.size(), 1u) << cpack_.output;
  }

  static const std::string& deb() { return debs_.front(); }

  static testsupport::TempDir* dir_;
  static testsupport::ShellRun cpack_;
  static std::vector<std::string> debs_;
};

testsupport::TempDir* DebianPackage::dir_ = nullptr;
testsupport::ShellRun DebianPackage::cpack_;
std::vector<std::string> DebianPackage::debs_;

TEST_F(DebianPackage, IsNamedForItsVersionAndArchitectureAndHoldsItsFiles) {
  EXPECT_EQ(oneLine("dpkg-deb --field " + deb() + " Package"), "tamsel-proxy");
  EXPECT_EQ(fs::path(deb()).filename().string(),
            "tamsel-proxy_" + oneLine("dpkg-deb --field " + deb() + " Version") + "_" +
                oneLine("dpkg --print-architecture") + ".deb");
  std::vector<std::string> files;
  std::istringstream list(shell("dpkg-deb --contents " + deb()).output);
  for (std::string line; std::getline(list, line);) {
    if (line.empty() || line[0] == 'd') continue;  // directories
    files.push_back(line.substr(line.find("./")));
  }
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, kFiles);
  // The settings files are conffiles: a removal keeps the user's edits, a purge takes them.
  EXPECT_EQ(shell("dpkg-deb --ctrl-tarfile " + deb() + " | tar -xOf - ./conffiles").output,
            "/etc/default/tamsel-proxy\n/etc/logrotate.d/tamsel-proxy\n");
  // The changelog's latest entry is this version.
  EXPECT_EQ(oneLine("dpkg-deb --fsys-tarfile " + deb() +
                    " | tar -xOf - ./usr/share/doc/tamsel-proxy/changelog.gz | gzip -dc | head -1"),
            "tamsel-proxy (" + oneLine("dpkg-deb --field " + deb() + " Version") +
                ") unstable; urgency=medium");
}

// lintian, Debian's package checker, finds no error. Its warnings are printed for the reader: the
// maintainer scripts call systemctl only where deb-systemd-invoke is missing.
TEST_F(DebianPackage, LintianReportsNoError) {
  if (!executable("/usr/bin/lintian"))
    GTEST_SKIP() << "lintian is not installed (Debian package lintian)";
  const auto run = shell("lintian --fail-on error " + deb() + " 2>&1");
  std::cout << run.output;
  EXPECT_EQ(run.status, 0) << run.output;
  std::istringstream lines(run.output);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_NE(line.rfind("E: ", 0), 0u) << line;
  }
}

TEST_F(DebianPackage, DependsAreWhatDpkgShlibdepsComputesForThePackagedBinary) {
  const auto info = shell("dpkg-deb --info " + deb());
  ASSERT_EQ(info.status, 0);
  EXPECT_NE(info.output.find("\n Depends: libc6 (>= "), std::string::npos) << info.output;
  const std::string depends = oneLine("dpkg-deb --field " + deb() + " Depends");
  for (const char* lib : {"libssl3 (>= ", "zlib1g (>= ", "libstdc++6 (>= "}) {
    EXPECT_NE(depends.find(lib), std::string::npos) << depends;
  }

  // The same computation by hand, on the binary taken out of the package.
  testsupport::TempDir work;
  work.write("debian/control",
             "Source: tamsel-proxy\n\nPackage: tamsel-proxy\nArchitecture: any\n");
  ASSERT_EQ(shell("dpkg-deb -x " + deb() + " " + work.path() + "/debian/tamsel-proxy").status, 0);
  const auto computed =
      shell("cd " + work.path() + " && dpkg-shlibdeps -O debian/tamsel-proxy/usr/bin/tamsel-proxy");
  ASSERT_EQ(computed.status, 0) << computed.output;
  EXPECT_EQ(computed.output, "shlibs:Depends=" + depends + "\n");
}

TEST_F(DebianPackage, InstallsRemovesAndPurgesWithoutStrayFiles) {
  if (::geteuid() != 0) GTEST_SKIP() << "dpkg sets the files' owners: run as root";
  // dpkg with a root directory and a database of its own, so this machine's stay untouched; the
  // dependencies are not in that database, and the maintainer scripts run outside the root.
  testsupport::TempDir root;
  root.write("var/lib/dpkg/status", "");
  root.write("var/lib/dpkg/info/.keep", "");
  root.write("var/lib/dpkg/updates/.keep", "");
  root.write("var/lib/dpkg/triggers/.keep", "");
  const std::string dpkg = "dpkg --root=" + root.path() + " --log=/dev/null --force-depends " +
                           "--force-script-chrootless ";

  const auto in = shell(dpkg + "-i " + deb() + " 2>&1");
  ASSERT_EQ(in.status, 0) << in.output;
  EXPECT_EQ(filesUnder(root.path(), "var/"), kFiles);
  EXPECT_EQ(shell(dpkg + "--status tamsel-proxy | grep '^Status:'").output,
            "Status: install ok installed\n");
  // deb-systemd-helper recorded the links that enabling the unit makes (none is made), so a purge
  // can take them away.
  const std::string state =
      "var/lib/systemd/deb-systemd-helper-enabled/tamsel-proxy.service.dsh-also";
  EXPECT_EQ(root.read(state), "/etc/systemd/system/multi-user.target.wants/tamsel-proxy.service\n");

  // The administrator enables the unit and an instance with its settings, as systemctl enable
  // does: links to the units.
  const std::string wants = root.path() + "/etc/systemd/system/multi-user.target.wants/";
  fs::create_directories(wants);
  fs::create_symlink("/usr/lib/systemd/system/tamsel-proxy.service",
                     wants + "tamsel-proxy.service");
  fs::create_symlink("/usr/lib/systemd/system/tamsel-proxy@.service",
                     wants + "tamsel-proxy@vpn.service");
  root.write("etc/tamsel-proxy/vpn.conf", "OPTIONS=\"-ip 192.0.2.10\"\n");
  root.write("var/log/tamsel-proxy-vpn/access.log", "a line\n");
  const std::vector<std::string> choices = {
      "./etc/systemd/system/multi-user.target.wants/tamsel-proxy.service",
      "./etc/systemd/system/multi-user.target.wants/tamsel-proxy@vpn.service",
      "./etc/tamsel-proxy/vpn.conf",
  };

  // A removal keeps the settings and the administrator's choices.
  const auto removed = shell(dpkg + "-r tamsel-proxy 2>&1");
  ASSERT_EQ(removed.status, 0) << removed.output;
  std::vector<std::string> kept = kConffiles;
  kept.insert(kept.end(), choices.begin(), choices.end());
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(filesUnder(root.path(), "var/"), kept);

  // A purge takes everything: settings, links, instances' settings, logs.
  const auto purged = shell(dpkg + "--purge tamsel-proxy 2>&1");
  ASSERT_EQ(purged.status, 0) << purged.output;
  EXPECT_EQ(filesUnder(root.path(), "var/lib/dpkg/"), std::vector<std::string>{});
  // Nor is an empty directory of the package's left behind. The directories made above for the
  // links are the test's own (and etc held them when dpkg went through it): empty now, they go,
  // and fail to go if anything else stayed in them.
  for (const char* made :
       {"etc/systemd/system/multi-user.target.wants", "etc/systemd/system", "etc/systemd", "etc"}) {
    std::error_code ec;
    fs::remove(root.path() + "/" + made, ec);
    EXPECT_FALSE(ec) << made << ": " << ec.message();
  }
  std::vector<std::string> dirs;
  for (const auto& e : fs::recursive_directory_iterator(root.path())) {
    const std::string rel = fs::relative(e.path(), root.path()).string();
    if (rel.rfind("var", 0) != 0) dirs.push_back(rel);
  }
  EXPECT_EQ(dirs, std::vector<std::string>{});
}

}  // namespace
