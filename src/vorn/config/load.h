// The strict loader of the client configuration. Only JSON documents are accepted; a document
// in another format is refused with an error that says so.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "vorn/config/types.h"

namespace vorn::config {

// Decodes a JSON document into cfg. With strict set, a key the model does not have is an error
// ("json: unknown field \"<key>\""). A value of the wrong kind in the common part is reported as
// "field \"<path>\": cannot unmarshal <kind> into <type>".
Error LoadConfigure(std::string_view document, ClientConfig& cfg, bool strict,
                    const std::vector<std::string>& format_hints = {"json"});

Result<ClientConfig> DecodeClientConfigJSON(std::string_view document, bool strict);
// One proxy object: "type is required", "unknown proxy type: <type>",
// "unmarshal ProxyConfig error: <inner>", "unmarshal proxy plugin error: <inner>".
Result<ProxyConfigurerPtr> DecodeProxyConfigurerJSON(std::string_view proxy, bool strict);
Result<VisitorConfigurerPtr> DecodeVisitorConfigurerJSON(std::string_view visitor, bool strict);

} // namespace vorn::config
