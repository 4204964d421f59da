/*
 * Decodes a client configuration document in two stages. Document's table reads the common
 * settings from the top level and keeps each "proxies" and "visitors" entry as raw text. Each
 * entry is then probed leniently for its type and decoded on its own with the strictness the
 * caller chose. LoadConfigure adds the JSON-only check and rewrites field type errors into "field
 * ..." messages.
 */
#include "vorn/config/load.h"

#include "base/strings.h"
#include "vorn/config/tables.h"

namespace vorn::config {

namespace {

// The document as the loader first sees it: the common settings with the proxies and visitors
// kept undecoded until their types are known.
struct Document {
  ClientCommonConfig common;
  // The raw JSON text of each entry, decoded only once its type is known.
  std::vector<RawValue> proxies;
  std::vector<RawValue> visitors;
};

// Only the members that pick a proxy's record, read leniently.
struct TypeProbe {
  std::string type;
  // Kept raw; checkPlugin only checks it and never decodes it.
  RawValue plugin;
};

struct VisitorProbe {
  std::string name;
  std::string type;
  std::optional<bool> enabled;
};

} // namespace

} // namespace vorn::config

#define VORN_LOAD_TABLE(T)                                                                         \
  template <> struct vorn::json::TableOf<T> { static const vorn::json::Table& get(); };
VORN_LOAD_TABLE(vorn::config::Document)
VORN_LOAD_TABLE(vorn::config::TypeProbe)
VORN_LOAD_TABLE(vorn::config::VisitorProbe)
#undef VORN_LOAD_TABLE

namespace vorn::json {

using namespace vorn::config;

const Table& TableOf<Document>::get() {
  // inlined: the common keys sit at the top level beside "proxies" and "visitors", not under a key
  // of their own.
  static const Table t = TableBuilder("v1.ClientConfig")
                             .add(inlined<&Document::common>())
                             .add(field<&Document::proxies>("proxies"))
                             .add(field<&Document::visitors>("visitors"))
                             .build();
  return t;
}

const Table& TableOf<TypeProbe>::get() {
  static const Table t = TableBuilder("v1.TypedProxyConfig")
                             .add(field<&TypeProbe::type>("type"))
                             .add(field<&TypeProbe::plugin>("plugin"))
                             .build();
  return t;
}

const Table& TableOf<VisitorProbe>::get() {
  static const Table t = TableBuilder("v1.TypedVisitorConfig")
                             .add(field<&VisitorProbe::name>("name"))
                             .add(field<&VisitorProbe::type>("type"))
                             .add(field<&VisitorProbe::enabled>("enabled"))
                             .build();
  return t;
}

} // namespace vorn::json

namespace vorn::config {

namespace {

// Whitespace, an empty text or the literal null all count as no entry.
bool isNullOrEmpty(std::string_view text) {
  auto t = ostrel::base::trimSpace(text);
  return t.empty() || t == "null";
}

// Plugin options are carried as written; they must at least name their plugin.
Error checkPlugin(const std::string& text) {
  // For example, {"type":""} or {"path":"x"} fails with "plugin type is required", and a string or
  // array fails with the unmarshal message naming its kind.
  auto j = json::parse(text);
  if (!j) return j.error();
  if (!j->is_object())
    return ostrel::base::errorf(
        "json: cannot unmarshal {} into Go value of type v1.TypedClientPluginOptions",
        json::kindOf(*j));
  auto it = j->find("type");
  if (it == j->end() || !it->is_string() || it->get_ref<const std::string&>().empty())
    return Error::New("plugin type is required");
  return Error();
}

} // namespace

Result<ProxyConfigurerPtr> DecodeProxyConfigurerJSON(std::string_view proxy, bool strict) {
  if (isNullOrEmpty(proxy)) return Error::New("type is required");
  TypeProbe probe;
  // Decoded non-strictly, so the probe ignores every key but its own; the caller's strictness
  // applies in decodeJSON below.
  if (auto err = json::decode(proxy, probe, false)) return err;
  if (probe.type.empty()) return Error::New("type is required");
  auto cfg = NewProxyConfigurerByType(probe.type);
  if (!cfg) return ostrel::base::errorf("unknown proxy type: {}", probe.type);
  if (auto err = cfg->decodeJSON(proxy, strict))
    return ostrel::base::errorf("unmarshal ProxyConfig error: {}", err);
  if (!probe.plugin.text.empty()) {
    if (auto err = checkPlugin(probe.plugin.text))
      return ostrel::base::errorf("unmarshal proxy plugin error: {}", err);
  }
  return cfg;
}

Result<VisitorConfigurerPtr> DecodeVisitorConfigurerJSON(std::string_view visitor, bool strict) {
  if (isNullOrEmpty(visitor)) return Error::New("type is required");
  VisitorProbe probe;
  if (auto err = json::decode(visitor, probe, false)) return err;
  if (probe.type.empty()) return Error::New("type is required");
  // Only these three types pass. The entry's other keys are not decoded here; only its trimmed
  // text is kept in raw.
  if (probe.type != "stcp" && probe.type != "xtcp" && probe.type != "sudp")
    return ostrel::base::errorf("unknown visitor type: {}", probe.type);
  auto v = std::make_shared<VisitorConfigurer>();
  v->name = probe.name;
  v->type = probe.type;
  v->enabled = probe.enabled;
  v->raw.text = std::string(ostrel::base::trimSpace(visitor));
  return v;
}

Result<ClientConfig> DecodeClientConfigJSON(std::string_view document, bool strict) {
  Document doc;
  if (auto err = json::decode(document, doc, strict)) return err;
  ClientConfig cfg;
  cfg.common = std::move(doc.common);
  // The first bad entry stops the decode, and its error names the index, e.g. "decode proxy at
  // index 2".
  for (std::size_t i = 0; i < doc.proxies.size(); ++i) {
    auto p = DecodeProxyConfigurerJSON(doc.proxies[i].text, strict);
    if (!p) return ostrel::base::wrap(p.error(), "decode proxy at index {}", i);
    cfg.proxies.push_back(TypedProxyConfig{(*p)->GetBaseConfig().type, *p});
  }
  for (std::size_t i = 0; i < doc.visitors.size(); ++i) {
    auto v = DecodeVisitorConfigurerJSON(doc.visitors[i].text, strict);
    if (!v) return ostrel::base::wrap(v.error(), "decode visitor at index {}", i);
    cfg.visitors.push_back(TypedVisitorConfig{(*v)->type, *v});
  }
  return cfg;
}

Error LoadConfigure(std::string_view document, ClientConfig& cfg, bool strict,
                    const std::vector<std::string>& format_hints) {
  auto text = ostrel::base::trimSpace(document);
  // Only a text that starts with "{" after trimming is decoded. Otherwise a first hint other than
  // "json" is named, e.g. hints {"toml"} give "unsupported configuration format: toml"; no hints,
  // or "json", give the JSON-only message.
  if (!ostrel::base::hasPrefix(text, "{")) {
    if (!format_hints.empty() && format_hints.front() != "json")
      return ostrel::base::errorf("unsupported configuration format: {}", format_hints.front());
    return Error::New("configuration must be a JSON object: only JSON documents are accepted");
  }
  auto decoded = DecodeClientConfigJSON(text, strict);
  if (!decoded) {
    Error err = decoded.error();
    // Only type errors that carry a field path are rewritten; every other error passes through
    // unchanged.
    if (auto* te = err.as<json::UnmarshalTypeError>(); te != nullptr && !te->Field.empty())
      return ostrel::base::errorf("field \"{}\": cannot unmarshal {} into {}", te->Field, te->Value,
                                  te->Type);
    return err;
  }
  // cfg is changed only on success.
  cfg = std::move(*decoded);
  return Error();
}

} // namespace vorn::config
