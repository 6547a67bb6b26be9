#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace yorlix::cli {

// A small command-line option set: options are declared by name without
// dashes and written with one or two leading dashes, values joined by "=" or
// given as the next argument. Parsing stops at "--" or at the first argument
// that is not an option. Parsing itself never prints or exits; the caller
// turns the outcome into output and an exit status.
class FlagSet {
 public:
  enum class Outcome {
    kParsed,     // all options read; remaining() holds what was left over
    kHelp,       // -h / -help (also with "=value") was given
    kMalformed,  // error() holds the message line (without line feed)
  };

  void String(std::string name, std::string help);
  void Bool(std::string name, std::string help);

  // args excludes the program name.
  Outcome Parse(const std::vector<std::string>& args);

  const std::string& GetString(std::string_view name) const;
  bool GetBool(std::string_view name) const;
  const std::string& error() const { return error_; }
  const std::vector<std::string>& remaining() const { return remaining_; }

  // "Usage of <program>:" followed by two lines per option, in byte order of
  // the names, each line ended by a line feed.
  std::string Listing(std::string_view program) const;

 private:
  struct Flag {
    bool isBool = false;
    std::string help;
    std::string value;
    bool on = false;
  };
  std::map<std::string, Flag, std::less<>> flags_;
  std::string error_;
  std::vector<std::string> remaining_;
};

}  // namespace yorlix::cli
