#include "sys/run_program.h"

#include "sys/environment.h"
#include "sys/program_lookup.h"

namespace yorlix::sys {

using base::Result;
using base::Status;

namespace {

Result<Subprocess> StartChild(const std::string& name, const std::vector<std::string>& args,
                              const std::vector<std::string>& env, Subprocess::Output output) {
  Result<std::string> path = LookPath(name, GetEnv("PATH"));
  if (!path) return std::unexpected(path.error());
  std::vector<std::string> argv{name};
  argv.insert(argv.end(), args.begin(), args.end());
  return Subprocess::Start(*path, argv, env, output);
}

CapturedRun RunCaptured(const std::string& name, const std::vector<std::string>& args,
                        const std::vector<std::string>& env, Subprocess::Output mode,
                        const std::optional<TimeLimit>& limit) {
  Result<Subprocess> child = StartChild(name, args, env, mode);
  if (!child) return {"", std::unexpected(child.error())};
  if (limit) {
    Subprocess::Finished finished = child->FinishWithin(*limit);
    return {std::move(finished.output), std::move(finished.status)};
  }
  std::string output = child->ReadOutput();
  return {std::move(output), child->Wait()};
}

}  // namespace

CapturedRun RunProgram(const std::string& name, const std::vector<std::string>& args,
                       const std::vector<std::string>& env, const std::optional<TimeLimit>& limit) {
  return RunCaptured(name, args, env, Subprocess::Output::kCapture, limit);
}

CapturedRun RunProgramStdoutOnly(const std::string& name, const std::vector<std::string>& args,
                                 const std::vector<std::string>& env, const std::optional<TimeLimit>& limit) {
  return RunCaptured(name, args, env, Subprocess::Output::kCaptureStdout, limit);
}

Status RunProgramStreamed(const std::string& name, const std::vector<std::string>& args,
                          const std::vector<std::string>& env, const std::optional<TimeLimit>& limit) {
  Result<Subprocess> child = StartChild(name, args, env, Subprocess::Output::kInherit);
  if (!child) return std::unexpected(child.error());
  if (limit) return child->FinishWithin(*limit).status;
  return child->Wait();
}

Status RunProgramErrorLines(const std::string& name, const std::vector<std::string>& args,
                            const std::vector<std::string>& env,
                            const std::function<void(std::string_view)>& onErrorLine) {
  Result<Subprocess> child = StartChild(name, args, env, Subprocess::Output::kCaptureStderr);
  if (!child) return std::unexpected(child.error());
  child->ReadLines(onErrorLine);
  return child->Wait();
}

}  // namespace yorlix::sys
