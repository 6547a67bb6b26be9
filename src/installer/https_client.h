#pragma once

#include <string>

#include "installer/error.h"

namespace yorlix {

struct HttpsAnswer {
  long status = 0;
  std::string body;
};

// Sends one POST of a JSON body and reads the whole answer. The error of a
// failed request is already in the form `parse "<url>": <reason>` or
// `Post "<url>": <reason>`; a body that cannot be read to its end fails with
// the reason alone prefixed by "read: ".
Result<HttpsAnswer> PostJSON(const std::string& url, const std::string& body);

}  // namespace yorlix
