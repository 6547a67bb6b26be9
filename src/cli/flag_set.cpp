/*
 * Options are declared into a map keyed by name, and Parse then walks the arguments once, storing
 * each value in its map entry for the getters to read. Declarations have to come before Parse,
 * because a name the map lacks ends the parse. Parse clears the error and the left-over words when
 * it starts but not the option values, so a second call on the same set keeps what the first
 * stored. Options read before a malformed one keep their values too.
 */
#include "cli/flag_set.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>

#include "base/quote.h"

namespace yorlix::cli {

using base::Quote;

namespace {

// The match is exact, case included: "True" is on, while "tRUE" or an empty text gives nullopt,
// which Parse turns into kMalformed.
std::optional<bool> ParseBoolText(std::string_view text) {
  static constexpr std::array<std::string_view, 6> kOn = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::array<std::string_view, 6> kOff = {"0", "f", "F", "FALSE", "false", "False"};
  if (std::ranges::find(kOn, text) != kOn.end()) return true;
  if (std::ranges::find(kOff, text) != kOff.end()) return false;
  return std::nullopt;
}

}  // namespace

void FlagSet::String(std::string name, std::string help) {
  Flag& flag = flags_[std::move(name)];
  // Declaring a name again resets its entry, so an earlier kind, help text and value are dropped.
  flag = Flag{};
  flag.help = std::move(help);
}

void FlagSet::Bool(std::string name, std::string help) {
  Flag& flag = flags_[std::move(name)];
  flag = Flag{};
  flag.isBool = true;
  flag.help = std::move(help);
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args) {
  error_.clear();
  remaining_.clear();

  std::size_t next = 0;
  while (next < args.size()) {
    const std::string& arg = args[next];
    if (arg.size() < 2 || arg[0] != '-') break;  // a word, or a lone "-"
    ++next;
    if (arg == "--") break;

    std::string_view body(arg);
    // "-ou" and "--ou" both leave "ou", while "---ou" leaves "-ou" and is refused below.
    body.remove_prefix(arg[1] == '-' ? 2 : 1);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      error_ = "bad flag syntax: " + arg;
      return Outcome::kMalformed;
    }

    std::string_view name = body;
    std::optional<std::string_view> value;
    // The first '=' splits, so "--token=a=b" gives the value "a=b". "--ou=" gives a value that is
    // present but empty, so the next argument is not taken for it.
    if (const auto eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
    }

    const auto found = flags_.find(name);
    // Help is recognized only after the lookup fails, so a declared "h" or "help" would act as an
    // ordinary option.
    if (found == flags_.end()) {
      if (name == "h" || name == "help") return Outcome::kHelp;
      error_ = "flag provided but not defined: -" + std::string(name);
      return Outcome::kMalformed;
    }
    Flag& flag = found->second;

    if (flag.isBool) {
      // A bare switch never swallows the next argument, so "-version false"
      // leaves "false" over instead of reading it as the switch's value.
      if (!value) {
        flag.on = true;
        continue;
      }
      const std::optional<bool> on = ParseBoolText(*value);
      if (!on) {
        error_ = "invalid boolean value " + Quote(*value) + " for -" +
                 std::string(name) + ": parse error";
        return Outcome::kMalformed;
      }
      flag.on = *on;
      continue;
    }

    if (!value) {
      if (next == args.size()) {
        error_ = "flag needs an argument: -" + std::string(name);
        return Outcome::kMalformed;
      }
      // The next argument is taken even if it starts with a dash: "--ou --version" stores
      // "--version" as the value of ou.
      value = args[next++];
    }
    flag.value = std::string(*value);
  }

  remaining_.assign(args.begin() + static_cast<std::ptrdiff_t>(next), args.end());
  return Outcome::kParsed;
}

const std::string& FlagSet::GetString(std::string_view name) const {
  // Static, because the caller receives a reference that must outlive this call.
  static const std::string kUndeclared;
  const auto found = flags_.find(name);
  return found == flags_.end() ? kUndeclared : found->second.value;
}

bool FlagSet::GetBool(std::string_view name) const {
  const auto found = flags_.find(name);
  return found != flags_.end() && found->second.on;
}

std::string FlagSet::Listing(std::string_view program) const {
  std::string out = "Usage of " + std::string(program) + ":\n";
  for (const auto& [name, flag] : flags_) {  // std::map keeps byte order
    out += "  -" + name + (flag.isBool ? "" : " string") + "\n";
    out += "    \t" + flag.help + "\n";
  }
  return out;
}

}  // namespace yorlix::cli
