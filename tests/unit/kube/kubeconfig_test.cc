/*
 * Tests which kubeconfig file is chosen, and the note given when there is none. Candidates are
 * tried in a fixed order: the explicit path, KUBECONFIG, the sudo user's home, our HOME, then the
 * system paths. The tables write paths with a "{root}" placeholder, which the fixture turns into a
 * scratch directory just before use. Files are created first and the choice made afterwards,
 * because it depends on what exists on disk at that moment.
 */
#include "kube/kubeconfig.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "replaced_environment.h"
#include "scratch_dirs.h"

namespace yorlix::kube {
namespace {

namespace fs = std::filesystem;

// Adds an Expand for whole source sets. The using-declaration is needed because an overload
// declared here would otherwise hide the base class's version for single strings.
class KubeconfigTree : public testing_support::WorkingTree {
 protected:
  using WorkingTree::Expand;

  // Works on its own copy, so the table's entry keeps its placeholders. serviceHost is left alone,
  // being an address and not a path.
  KubeconfigSources Expand(KubeconfigSources s) const {
    for (std::string* text : {&s.explicitPath, &s.kubeconfigEnv, &s.sudoUser, &s.sudoHome, &s.home}) {
      *text = Expand(*text);
    }
    for (auto& path : s.systemPaths) path = Expand(path);
    return s;
  }
};

using KubeconfigChoose = KubeconfigTree;

struct ChooseCase {
  const char* label;
  std::vector<std::string> files;  // created before choosing; "/" at the end makes a directory
  KubeconfigSources sources;
  // Empty when nothing is to be chosen, whether because no file exists or because KUBECONFIG is a
  // list.
  std::string path;  // expected choice
  // True only where the file was found through the sudo user's home, not merely because SUDO_USER
  // is set.
  bool fromSudoUser;
};

// Every candidate present, so that each case shows what it passes over.
const std::vector<std::string> kAllPresent = {
    "{root}/explicit.conf", "{root}/env.conf", "{root}/sudo/.kube/config", "{root}/home/.kube/config",
    "{root}/etc/admin.conf", "{root}/root/config"};

// Every source is filled in, so a case decides the outcome through the files it creates. The sudo
// user is a made-up name, so that no config should turn up under the real /home.
KubeconfigSources AllSources() {
  return {.explicitPath = "{root}/explicit.conf",
          .kubeconfigEnv = "{root}/env.conf",
          .sudoUser = "yorlix-test-nobody",
          .sudoHome = "{root}/sudo",
          .home = "{root}/home",
          .systemPaths = {"{root}/etc/admin.conf", "{root}/root/config"}};
}

// Takes a plain function pointer, to which the cases' generic lambdas convert only as long as they
// capture nothing.
KubeconfigSources With(void (*change)(KubeconfigSources&)) {
  KubeconfigSources s = AllSources();
  change(s);
  return s;
}

// KUBECONFIG is first tried as one file name, which is why an existing "odd:name" is taken whole.
// Only if no such file exists does a ':' make it a list, and then the search ends with an empty
// path even though the HOME config is there. A missing single name, by contrast, just passes the
// turn to the next candidate.
TEST_F(KubeconfigChoose, TakesTheFirstCandidateThatExists) {
  const std::string homeConfig = "{root}/home/.kube/config";
  const std::vector<ChooseCase> cases = {
      {"explicit file beats everything", kAllPresent, AllSources(), "{root}/explicit.conf", false},
      {"explicit relative path kept as given",
       {"rel/explicit.conf", "{root}/env.conf"},
       With([](auto& s) { s.explicitPath = "rel/explicit.conf"; }),
       "rel/explicit.conf", false},
      {"explicit directory counts",
       {"{root}/confdir/", "{root}/env.conf"},
       With([](auto& s) { s.explicitPath = "{root}/confdir"; }),
       "{root}/confdir", false},
      {"missing explicit passed over",
       {"{root}/env.conf", homeConfig},
       AllSources(), "{root}/env.conf", false},
      {"KUBECONFIG relative path kept as given",
       {"env/rel.conf", homeConfig},
       With([](auto& s) { s.kubeconfigEnv = "env/rel.conf"; }),
       "env/rel.conf", false},
      // A list is left to kubectl, which merges it: nothing is chosen, so
      // the child's KUBECONFIG stays as it is.
      {"list of existing files left to kubectl",
       {"{root}/a.conf", "{root}/b.conf", homeConfig},
       With([](auto& s) { s.kubeconfigEnv = "{root}/a.conf:{root}/b.conf"; }),
       "", false},
      {"list of missing files left to kubectl",
       {homeConfig},
       With([](auto& s) { s.kubeconfigEnv = "{root}/a.conf:{root}/b.conf"; }),
       "", false},
      {"list beats the sudo user's file", kAllPresent,
       With([](auto& s) { s.explicitPath = ""; s.kubeconfigEnv = "{root}/env.conf:{root}/other.conf"; }),
       "", false},
      {"list with an empty entry", {homeConfig},
       With([](auto& s) { s.kubeconfigEnv = "{root}/a.conf:"; }),
       "", false},
      {"lone ':'", {homeConfig}, With([](auto& s) { s.kubeconfigEnv = ":"; }), "", false},
      {"existing explicit file beats a list", {"{root}/explicit.conf", homeConfig},
       With([](auto& s) { s.kubeconfigEnv = "{root}/a.conf:{root}/b.conf"; }),
       "{root}/explicit.conf", false},
      {"missing explicit file does not decide before a list", {homeConfig},
       With([](auto& s) { s.kubeconfigEnv = "{root}/a.conf:{root}/b.conf"; }),
       "", false},
      {"missing single KUBECONFIG passed over", {homeConfig},
       With([](auto& s) { s.kubeconfigEnv = "{root}/missing.conf"; }),
       homeConfig, false},
      {"a name holding ':' is taken whole",
       {"{root}/odd:name", homeConfig},
       With([](auto& s) { s.kubeconfigEnv = "{root}/odd:name"; }),
       "{root}/odd:name", false},
      {"sudo user's SUDO_HOME before our HOME",
       {"{root}/sudo/.kube/config", homeConfig},
       AllSources(), "{root}/sudo/.kube/config", true},
      {"SUDO_HOME ignored without SUDO_USER",
       {"{root}/sudo/.kube/config", homeConfig},
       With([](auto& s) { s.sudoUser = ""; }),
       homeConfig, false},
      {"sudo user without a config falls through to HOME",
       {"{root}/sudo/", homeConfig},
       AllSources(), homeConfig, false},
      {"HOME ending in '/' gives a doubled '/'",
       {homeConfig},
       With([](auto& s) { s.home = "{root}/home/"; }),
       "{root}/home//.kube/config", false},
      {"relative HOME kept as given",
       {"home/.kube/config"},
       With([](auto& s) { s.home = "home"; }),
       "home/.kube/config", false},
      {"HOME directory without a config passed over",
       {"{root}/home/", "{root}/root/config"},
       AllSources(), "{root}/root/config", false},
      {"first system path before the second",
       {"{root}/etc/admin.conf", "{root}/root/config"},
       AllSources(), "{root}/etc/admin.conf", false},
      {"second system path alone",
       {"{root}/root/config"},
       AllSources(), "{root}/root/config", false},
      {"nothing exists", {}, AllSources(), "", false},
      {"nothing to try", {}, KubeconfigSources{}, "", false},
  };
  // Each case gets a fresh tree of its own, also as working directory.
  const std::string top = root_;
  for (size_t i = 0; i < cases.size(); ++i) {
    const ChooseCase& c = cases[i];
    SCOPED_TRACE(c.label);
    // Placeholders expand to the current root_, so it must be changed before the files are created
    // and the sources expanded.
    root_ = top + "/case-" + std::to_string(i);
    fs::create_directory(root_);
    // Relative candidates such as "rel/explicit.conf" are looked up from the working directory, so
    // it has to be the case's own tree.
    fs::current_path(root_);
    for (const auto& file : c.files) Create(file);
    KubeconfigChoice choice = ChooseKubeconfig(Expand(c.sources));
    EXPECT_EQ(choice.path, Expand(c.path));
    EXPECT_EQ(choice.fromSudoUser, c.fromSudoUser);
  }
  // Back to the top directory, so that whatever runs after the loop sees the whole tree and not
  // just the last case's part.
  root_ = top;
}

// Nothing found and nothing given: the note names every file looked at, in
// discovery's order. Anything found or given, or a pod's own service
// account, and there is nothing to say.
TEST_F(KubeconfigChoose, NoteWhenNothingIsFound) {
  struct Case {
    const char* label;
    std::vector<std::string> files;
    KubeconfigSources sources;
    std::string note;
  };
  // Clears the two given sources before applying the change, so a case can still set one of them
  // again, as the KUBECONFIG list does.
  auto nothingGiven = [](void (*change)(KubeconfigSources&)) {
    KubeconfigSources s = AllSources();
    s.explicitPath = s.kubeconfigEnv = "";
    change(s);
    return s;
  };
  const std::string prefix = "No kubeconfig found (looked for --kubeconfig, KUBECONFIG, ";
  const std::string suffix = "): kubectl will use its own defaults";
  // In the first case SUDO_USER accounts for two of the paths, SUDO_HOME's and the one under
  // /home. Sources that are empty add no path, so the second case names the system paths alone.
  const std::vector<Case> cases = {
      {"every candidate tried", {}, nothingGiven([](auto&) {}),
       prefix + "{root}/sudo/.kube/config, /home/yorlix-test-nobody/.kube/config, {root}/home/.kube/config, "
                "{root}/etc/admin.conf, {root}/root/config" + suffix},
      {"a clean environment: the system paths alone", {},
       nothingGiven([](auto& s) { s.sudoUser = s.sudoHome = s.home = ""; }),
       prefix + "{root}/etc/admin.conf, {root}/root/config" + suffix},
      {"inside a pod", {}, nothingGiven([](auto& s) { s.serviceHost = "10.96.0.1"; }), ""},
      {"a file found", {"{root}/root/config"}, nothingGiven([](auto&) {}), ""},
      {"a KUBECONFIG list, left to kubectl", {}, nothingGiven([](auto& s) { s.kubeconfigEnv = "{root}/a:{root}/b"; }),
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    for (const auto& file : c.files) Create(file);
    EXPECT_EQ(NoKubeconfigNote(Expand(c.sources)), Expand(c.note));
    // Unlike the table above, these cases share one tree; a file left behind would silence the
    // note for a later case.
    for (const auto& file : c.files) fs::remove(Expand(file));
  }
}

// Discovery reads --kubeconfig and the environment as they are at the call,
// the last entry of a name winning as everywhere else; an unset variable is
// an empty source.
TEST_F(KubeconfigChoose, ProcessSourcesAreReadAtTheCall) {
  // KUBECONFIG appears twice, so "/k1:/k2" must win over "/first". SUDO_HOME is missing on purpose
  // and has to read as empty.
  const testing_support::ReplacedEnvironment env(
      {"KUBECONFIG=/first", "HOME=/home/op", "SUDO_USER=alice", "KUBECONFIG=/k1:/k2",
       "KUBERNETES_SERVICE_HOST=10.96.0.1"});
  const KubeconfigSources sources = KubeconfigSources::FromProcess("given.yaml");
  EXPECT_EQ(sources.explicitPath, "given.yaml");
  EXPECT_EQ(sources.kubeconfigEnv, "/k1:/k2");
  EXPECT_EQ(sources.home, "/home/op");
  EXPECT_EQ(sources.sudoUser, "alice");
  EXPECT_EQ(sources.sudoHome, "");
  EXPECT_EQ(sources.serviceHost, "10.96.0.1");
}

// The invoking user's home is "/home/" + SUDO_USER, joined as plain text. A
// user name that climbs out of /home with ".." reaches our scratch tree, so
// the candidate is exercised without touching the real /home.
TEST_F(KubeconfigChoose, SudoUserHomeUnderSlashHome) {
  // A path through "/home/.." resolves only if /home exists.
  if (!fs::is_directory("/home")) GTEST_SKIP() << "no /home to climb out of";
  // With root_ as /tmp/t the user is "../tmp/t/alice", and the config path
  // "/home/../tmp/t/alice/.kube/config" leads to /tmp/t/alice/.kube/config. The expected path
  // keeps the ".." because nothing is normalised.
  const std::string user = ".." + root_ + "/alice";
  const std::string userConfig = "/home/" + user + "/.kube/config";
  Create("{root}/alice/.kube/config");
  // A competing file in HOME, to show that the sudo user's config is preferred to it.
  Create("{root}/home/.kube/config");

  KubeconfigSources s = Expand(AllSources());
  s.explicitPath = s.kubeconfigEnv = "";
  s.sudoUser = user;

  s.sudoHome = "";
  KubeconfigChoice withoutSudoHome = ChooseKubeconfig(s);
  EXPECT_EQ(withoutSudoHome.path, userConfig);
  EXPECT_TRUE(withoutSudoHome.fromSudoUser);

  // SUDO_HOME now names a directory without a config. The search must go on to the path under
  // /home rather than skip the sudo user altogether.
  s.sudoHome = root_ + "/sudo-without-config";
  Create("{root}/sudo-without-config/");
  KubeconfigChoice sudoHomeEmpty = ChooseKubeconfig(s);
  EXPECT_EQ(sudoHomeEmpty.path, userConfig);
  EXPECT_TRUE(sudoHomeEmpty.fromSudoUser);

  // With both of the sudo user's files present, the one under SUDO_HOME comes first.
  Create("{root}/sudo/.kube/config");
  s.sudoHome = root_ + "/sudo";
  EXPECT_EQ(ChooseKubeconfig(s).path, root_ + "/sudo/.kube/config");
}

}  // namespace
}  // namespace yorlix::kube
