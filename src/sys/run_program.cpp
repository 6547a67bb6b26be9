/*
 * Looks the program up, starts it and collects its output and end, under a deadline if one is
 * given; a failed lookup or start becomes the status, with empty output.
 */
#include "sys/run_program.h"

#include <functional>
#include <string_view>

#include "sys/console.h"
#include "sys/environment.h"
#include "sys/program_lookup.h"

namespace yorlix::sys {

using base::Result;

CapturedRun RunProgram(const std::string& name, const std::vector<std::string>& args,
                       const std::vector<std::string>& env, const Output& output,
                       const std::optional<TimeLimit>& limit) {
  Result<std::string> path = LookPath(name, GetEnv("PATH"));
  if (!path) return {"", std::unexpected(path.error())};
  // argv[0] is the name as given, not the path found.
  std::vector<std::string> argv{name};
  argv.insert(argv.end(), args.begin(), args.end());
  Result<Subprocess> child = Subprocess::Start(*path, argv, env, output);
  if (!child) return {"", std::unexpected(child.error())};

  // Stays empty for the other kinds, which makes FinishWithin collect the text instead.
  std::function<void(std::string_view)> onErrorLine;
  if (output.kind() == Output::Kind::kErrorLines) {
    onErrorLine = [&output](std::string_view line) { console::Err(output.filter()(line)); };
  }
  if (limit) {
    Subprocess::Finished finished = child->FinishWithin(*limit, onErrorLine);
    return {std::move(finished.output), std::move(finished.status)};
  }
  if (onErrorLine) {
    child->ReadLines(onErrorLine);
    return {"", child->Wait()};
  }
  // Reading comes before Wait, since a child blocked on a full pipe would never end.
  std::string text = child->ReadOutput();
  return {std::move(text), child->Wait()};
}

}  // namespace yorlix::sys
