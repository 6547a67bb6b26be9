/*
 * Runs a named program found on PATH, either capturing its output or letting it write to our own
 * streams. Both entry points start the child through StartChild, then either wait without bound or
 * hand the optional time limit to FinishWithin. A child that cannot be started is reported through
 * the same status as one that fails.
 */
#include "installer/command_runner.h"

#include "installer/environment.h"
#include "installer/kubeconfig.h"
#include "installer/program_lookup.h"
#include "installer/subprocess.h"

namespace yorlix {
namespace {

Result<Subprocess> StartChild(const std::string& name, const std::vector<std::string>& args,
                              Subprocess::Output output) {
  Result<std::string> path = LookPath(name, GetEnv("PATH"));
  // Discovery runs even when the lookup failed, so its note still shows.
  std::vector<std::string> env = ChildEnvironment(name);
  if (!path) return std::unexpected(path.error());
  // argv[0] is the name as the caller gave it; the path that was found only selects the file to
  // run.
  std::vector<std::string> argv{name};
  argv.insert(argv.end(), args.begin(), args.end());
  return Subprocess::Start(*path, argv, env, output);
}

}  // namespace

std::vector<std::string> ChildEnvironment(const std::string& name) {
  std::vector<std::string> env = CurrentEnvironment();
  if (name == "kubectl") {
    if (std::string kubeconfig = findKubeconfig(); !kubeconfig.empty()) {
      env.push_back("KUBECONFIG=" + kubeconfig);
    }
  }
  return ReduceEnvironment(env);
}

CapturedRun RunCommand(const std::string& name, const std::vector<std::string>& args,
                       const std::optional<TimeLimit>& limit) {
  Result<Subprocess> child = StartChild(name, args, Subprocess::Output::kCapture);
  if (!child) return {"", std::unexpected(child.error())};
  if (limit) {
    Subprocess::Finished finished = child->FinishWithin(*limit);
    return {std::move(finished.output), std::move(finished.status)};
  }
  // Read before waiting: a child that fills the pipe blocks until someone drains it, so waiting
  // first could hang forever.
  std::string output = child->ReadOutput();
  return {std::move(output), child->Wait()};
}

Status RunCommandWithOutput(const std::string& name, const std::vector<std::string>& args,
                            const std::optional<TimeLimit>& limit) {
  Result<Subprocess> child = StartChild(name, args, Subprocess::Output::kInherit);
  if (!child) return std::unexpected(child.error());
  if (limit) return child->FinishWithin(*limit).status;
  return child->Wait();
}

}  // namespace yorlix
