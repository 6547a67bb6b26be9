// A library with every function the exchange looks up that says it is
// libcurl 7.68.0 (Ubuntu 20.04's): new enough to have them all, too old for
// the exchange. Only curl_version_info is ever called; it answers with the
// leading members of curl_version_info_data, which is all Libcurl::Open
// reads. <curl/curl.h> stays out: its declarations would clash with these.
namespace {

struct VersionInfo {
  int age;
  const char* version;
  unsigned int versionNum;
  const char* host;
  int features;
};

constexpr VersionInfo kInfo{0, "7.68.0", 0x074400, "x86_64-pc-linux-gnu", 0};

}  // namespace

extern "C" {
[[gnu::visibility("default")]] const VersionInfo* curl_version_info(int /*type*/) { return &kInfo; }
#define YORLIX_STAND_IN(name) \
  [[gnu::visibility("default")]] void curl_##name() {}
YORLIX_STAND_IN(global_init)
YORLIX_STAND_IN(free)
YORLIX_STAND_IN(easy_init)
YORLIX_STAND_IN(easy_cleanup)
YORLIX_STAND_IN(easy_setopt)
YORLIX_STAND_IN(easy_getinfo)
YORLIX_STAND_IN(easy_strerror)
YORLIX_STAND_IN(multi_init)
YORLIX_STAND_IN(multi_cleanup)
YORLIX_STAND_IN(multi_add_handle)
YORLIX_STAND_IN(multi_remove_handle)
YORLIX_STAND_IN(multi_perform)
YORLIX_STAND_IN(multi_poll)
YORLIX_STAND_IN(multi_info_read)
YORLIX_STAND_IN(multi_strerror)
YORLIX_STAND_IN(slist_append)
YORLIX_STAND_IN(slist_free_all)
YORLIX_STAND_IN(url)
YORLIX_STAND_IN(url_cleanup)
YORLIX_STAND_IN(url_dup)
YORLIX_STAND_IN(url_set)
YORLIX_STAND_IN(url_get)
#undef YORLIX_STAND_IN
}
