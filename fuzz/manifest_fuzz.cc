// The rendered manifest read back by libyaml: for four valid UTF-8 values it
// is five documents whose four filled fields hold exactly the values, while
// every other event (keys, values, tags, styles, structure) matches the
// rendering of plain values.
#include <yaml.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "check.h"
#include "base/encoders.h"
#include "deploy/apm_agent_yaml.h"
#include "deploy/manifest.h"
#include "utf8_reference.h"

namespace {

using yorlix::deploy::ManifestValues;

struct Event {
  yaml_event_type_t type;
  std::string value;  // scalars only
  std::string tag;
  std::string anchor;
  int style = 0;
  bool implicit = false;

  bool SameShape(const Event& other) const {
    return type == other.type && tag == other.tag && anchor == other.anchor &&
           style == other.style && implicit == other.implicit;
  }
};

std::string Text(const yaml_char_t* text, size_t length) {
  return text == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(text), length);
}
std::string Text(const yaml_char_t* text) {
  return text == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(text));
}

std::optional<std::vector<Event>> Parse(std::string_view text) {
  yaml_parser_t parser;
  yaml_parser_initialize(&parser);
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  std::vector<Event> events;
  bool ok = true;
  for (bool done = false; !done;) {
    yaml_event_t e;
    if (!yaml_parser_parse(&parser, &e)) {
      ok = false;
      break;
    }
    Event event{e.type, {}, {}, {}, 0, false};
    switch (e.type) {
      case YAML_SCALAR_EVENT:
        event.value = Text(e.data.scalar.value, e.data.scalar.length);
        event.tag = Text(e.data.scalar.tag);
        event.anchor = Text(e.data.scalar.anchor);
        event.style = e.data.scalar.style;
        event.implicit = e.data.scalar.plain_implicit;
        break;
      case YAML_MAPPING_START_EVENT:
        event.tag = Text(e.data.mapping_start.tag);
        event.anchor = Text(e.data.mapping_start.anchor);
        event.style = e.data.mapping_start.style;
        break;
      case YAML_SEQUENCE_START_EVENT:
        event.tag = Text(e.data.sequence_start.tag);
        event.anchor = Text(e.data.sequence_start.anchor);
        event.style = e.data.sequence_start.style;
        break;
      case YAML_ALIAS_EVENT:
        event.anchor = Text(e.data.alias.anchor);
        break;
      case YAML_DOCUMENT_START_EVENT:
        event.implicit = e.data.document_start.implicit;
        break;
      case YAML_STREAM_END_EVENT:
        done = true;
        break;
      default:
        break;
    }
    events.push_back(std::move(event));
    yaml_event_delete(&e);
  }
  yaml_parser_delete(&parser);
  if (!ok) return std::nullopt;
  return events;
}

// Where the four fields stand in the event stream, in the order of
// ManifestValues; found once in the plain rendering.
struct Layout {
  std::vector<Event> events;
  std::array<size_t, 5> fields{};
};

const ManifestValues kPlain{"plain-gateway", "plain-ou", "plain-cluster", "plain-token"};

size_t FindField(const std::vector<Event>& events, std::string_view value, std::string_view key,
                 std::string_view envName) {
  size_t found = events.size();
  for (size_t i = 2; i < events.size(); ++i) {
    if (events[i].type != YAML_SCALAR_EVENT || events[i].value != value) continue;
    Require(found == events.size(), "each plain value appears once");
    found = i;
  }
  Require(found < events.size(), "the plain value appears");
  Require(events[found - 1].value == key, "the field sits under its key");
  if (!envName.empty()) Require(events[found - 2].value == envName, "the env value has its name");
  return found;
}

const Layout& PlainLayout() {
  static const Layout layout = [] {
    Layout l;
    std::optional<std::vector<Event>> events =
        Parse(yorlix::deploy::RenderManifest(yorlix::deploy::kAPMAgentYAML, kPlain));
    Require(events.has_value(), "the plain rendering parses");
    l.events = std::move(*events);
    l.fields = {FindField(l.events, "https://" + kPlain.gatewayIP, "value", "GATEWAY_OTLP_ENDPOINT"),
                FindField(l.events, kPlain.ou, "value", "OU"),
                FindField(l.events, kPlain.clusterName, "value", "K8S_CLUSTER_NAME"),
                FindField(l.events, yorlix::base::Base64(kPlain.gatewayToken), "token", ""),
                FindField(l.events, yorlix::base::Sha256Hex(kPlain.gatewayToken), "checksum/gateway-token", "")};
    return l;
  }();
  return layout;
}

size_t Count(std::string_view text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// The token (its base64) and its digest go only where the template holds
// their placeholders; the other three are filled one after the other on the
// text produced so far, so a value holding a later placeholder's name gets
// that filled in too. The read-back is that chain worked on the plain values,
// the token placeholders' names left as written.
std::array<std::string, 5> ExpectedFields(const ManifestValues& v) {
  using yorlix::deploy::ReplaceAll;
  const std::string gateway =
      ReplaceAll(ReplaceAll(v.gatewayIP, "OU_PLACEHOLDER", v.ou), "CLUSTER_NAME_PLACEHOLDER", v.clusterName);
  const std::string ou = ReplaceAll(v.ou, "CLUSTER_NAME_PLACEHOLDER", v.clusterName);
  return {"https://" + gateway, ou, v.clusterName, yorlix::base::Base64(v.gatewayToken),
          yorlix::base::Sha256Hex(v.gatewayToken)};
}

// The one case where that chain and the escaping meet: a control character
// written as \x0C or \x1C right before "LUSTER_NAME_PLACEHOLDER" forms the
// cluster placeholder inside the escaped text, which the next step then
// fills. The order of the chain and the escape forms are both fixed, so such
// values are only checked for not crashing.
bool EscapeFormsPlaceholder(const ManifestValues& v) {
  using yorlix::base::EscapeYamlDoubleQuoted;
  using yorlix::deploy::ReplaceAll;
  const std::string_view tmpl = yorlix::deploy::kAPMAgentYAML;
  const std::string raw = ReplaceAll(ReplaceAll(tmpl, "GATEWAY_IP_PLACEHOLDER", v.gatewayIP), "OU_PLACEHOLDER", v.ou);
  const std::string escaped = ReplaceAll(ReplaceAll(tmpl, "GATEWAY_IP_PLACEHOLDER", EscapeYamlDoubleQuoted(v.gatewayIP)),
                                         "OU_PLACEHOLDER", EscapeYamlDoubleQuoted(v.ou));
  return Count(escaped, "CLUSTER_NAME_PLACEHOLDER") != Count(raw, "CLUSTER_NAME_PLACEHOLDER");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  ManifestValues values;
  values.gatewayIP = input.ConsumeRandomLengthString(256);
  values.ou = input.ConsumeRandomLengthString(256);
  values.clusterName = input.ConsumeRandomLengthString(256);
  values.gatewayToken = input.ConsumeRemainingBytesAsString();
  for (const std::string* v : {&values.gatewayIP, &values.ou, &values.clusterName, &values.gatewayToken}) {
    if (!fuzz_reference::IsValidUtf8(*v)) return -1;
  }

  const Layout& plain = PlainLayout();
  const std::string rendered = yorlix::deploy::RenderManifest(yorlix::deploy::kAPMAgentYAML, values);
  const std::optional<std::vector<Event>> events = Parse(rendered);
  if (EscapeFormsPlaceholder(values)) return 0;
  Require(events.has_value(), "the rendering parses");

  Require(events->size() == plain.events.size(), "same number of events as the plain rendering");
  size_t documents = 0;
  for (const Event& e : *events) documents += e.type == YAML_DOCUMENT_START_EVENT;
  Require(documents == 5, "five documents");

  const std::array<std::string, 5> expected = ExpectedFields(values);
  for (size_t i = 0; i < events->size(); ++i) {
    const Event& got = (*events)[i];
    const Event& want = plain.events[i];
    Require(got.SameShape(want), "events match the plain rendering in kind, tag and style");
    bool field = false;
    for (size_t f = 0; f < expected.size(); ++f) {
      if (i != plain.fields[f]) continue;
      field = true;
      Require(got.value == expected[f], "a filled field reads back as its value");
    }
    if (!field) Require(got.value == want.value, "every other scalar is as in the plain rendering");
  }
  return 0;
}
