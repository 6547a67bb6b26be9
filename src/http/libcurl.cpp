#include "http/libcurl.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "sys/interrupts.h"

namespace yorlix::http {

using base::Fail;
using base::Result;

namespace {

// Packagers and their tools no longer see libcurl among the program's
// DT_NEEDED entries, so the dependency is declared the way systemd declares
// its optional libraries: an ELF note of type 0x407c0c0a, owner "FDO", in a
// section .note.dlopen, holding a JSON list of what may be dlopen()ed.
// "recommended": only a key exchange opens it, a deployment with a token runs
// without it.
constexpr std::string_view kNoteOwner = "FDO";
constexpr std::string_view kDlopenMetadata =
    R"([{"feature":"token-exchange","description":"HTTPS exchange of an API key pair for the gateway token",)"
    R"("priority":"recommended","soname":["libcurl.so.4"]}])";
constexpr std::uint32_t kDlopenNoteType = 0x407c0c0a;

// The note's sizes count the terminating NUL; name and description each
// start on a 4-byte boundary, as ELF notes require.
struct DlopenNote {
  std::uint32_t nameSize;
  std::uint32_t descriptionSize;
  std::uint32_t type;
  char name[kNoteOwner.size() + 1];
  alignas(4) char description[kDlopenMetadata.size() + 1];
};

constexpr DlopenNote MakeDlopenNote() {
  DlopenNote note{};
  note.nameSize = sizeof(note.name);
  note.descriptionSize = sizeof(note.description);
  note.type = kDlopenNoteType;
  std::ranges::copy(kNoteOwner, note.name);
  std::ranges::copy(kDlopenMetadata, note.description);
  return note;
}

static_assert(sizeof(DlopenNote) % 4 == 0);

// The alignment is spelled out: left to itself the compiler aligns an object
// this large to 32 bytes, and a note section must be aligned to 4.
[[gnu::used, gnu::section(".note.dlopen")]] alignas(4) constexpr DlopenNote kDlopenNote = MakeDlopenNote();

std::string LoaderReason() {
  const char* reason = dlerror();
  return reason != nullptr ? reason : "unknown reason";
}

Result<Libcurl> Initialise(Result<Libcurl> curl) {
  if (!curl) return curl;
  // Anything the initialisation starts keeps the cleanup signals blocked
  // (see PerformExchange).
  const sys::interrupts::HeldSignals held;
  if (const CURLcode code = curl->global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
    return Fail(std::string("cannot initialise libcurl: ") + curl->easy_strerror(code));
  }
  return curl;
}

// One line: what is wrong with the library, then what to install.
base::Error Unusable(const std::string& what) { return base::Error(what + "; " + kLibcurlInstallHint); }

}  // namespace

Result<Libcurl> Libcurl::Open(const std::string& library) {
  void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return std::unexpected(Unusable("cannot load libcurl: " + LoaderReason()));

  Libcurl curl;
  const char* missing = nullptr;
  // The lookups stop at the first function the library lacks.
#define YORLIX_LIBCURL_LOOKUP(name)                                                 \
  if (missing == nullptr) {                                                         \
    curl.name = reinterpret_cast<decltype(curl.name)>(dlsym(handle, "curl_" #name)); \
    if (curl.name == nullptr) missing = "curl_" #name;                              \
  }
  YORLIX_LIBCURL_FUNCTIONS(YORLIX_LIBCURL_LOOKUP)
#undef YORLIX_LIBCURL_LOOKUP
#define YORLIX_LIBCURL_OPTIONAL_LOOKUP(name) \
  curl.name = reinterpret_cast<decltype(curl.name)>(dlsym(handle, "curl_" #name));
  YORLIX_LIBCURL_OPTIONAL_FUNCTIONS(YORLIX_LIBCURL_OPTIONAL_LOOKUP)
#undef YORLIX_LIBCURL_OPTIONAL_LOOKUP

  if (missing != nullptr) {
    dlclose(handle);
    return std::unexpected(Unusable("cannot load libcurl: " + library + " has no function " + missing));
  }
  // Nothing has initialised this library yet, and curl_version_info needs
  // no initialisation. An older release than we build for may lack options
  // the exchange relies on, which would fail later and less clearly.
  const curl_version_info_data* info = curl.version_info(CURLVERSION_NOW);
  if (info == nullptr || info->version_num < kOldestLibcurl) {
    // Copied before the close: the text lives in the library.
    const std::string release = info != nullptr && info->version != nullptr ? info->version : "of unknown release";
    dlclose(handle);
    return std::unexpected(Unusable("cannot use libcurl " + release + " (" + library + ")"));
  }
  return curl;
}

std::string Libcurl::UrlErrorText(CURLUcode code) const {
  if (url_strerror != nullptr) return url_strerror(code);
  // The codes an older libcurl's URL parser gives for input it refuses.
  switch (code) {
    case CURLUE_MALFORMED_INPUT:
      return "Malformed input to a URL function";
    case CURLUE_BAD_PORT_NUMBER:
      return "Port number was not a decimal number between 0 and 65535";
    case CURLUE_UNSUPPORTED_SCHEME:
      return "Unsupported URL scheme";
    case CURLUE_URLDECODE:
      return "URL decode error, most likely because of rubbish in the input";
    case CURLUE_OUT_OF_MEMORY:
      return "A memory function failed";
    case CURLUE_NO_SCHEME:
      return "No scheme part in the URL";
    case CURLUE_NO_HOST:
      return "No host part in the URL";
    default:
      return "URL error " + std::to_string(static_cast<int>(code));
  }
}

Result<const Libcurl*> LoadLibcurl() {
  // A function-local static is initialised exactly once even when several
  // threads arrive together, which is what curl_global_init asks of us.
  static const Result<Libcurl> loaded = Initialise(Libcurl::Open(kLibcurlSoname));
  if (!loaded) return std::unexpected(loaded.error());
  return &*loaded;
}

}  // namespace yorlix::http
