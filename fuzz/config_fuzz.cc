// Configuration loader: any document must load or fail with an error, never crash.
#include <cstdint>
#include <string_view>

#include "vorn/config/load.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view doc(reinterpret_cast<const char*>(data), size);
  vorn::config::ClientConfig cfg;
  if (!vorn::config::LoadConfigure(doc, cfg, true, {"json"})) {
    cfg.common.Complete();
    for (auto& p : cfg.proxies) {
      p.configurer->Complete();
      vorn::msg::NewProxy m;
      p.configurer->MarshalToMsg(m);
      auto copy = p.configurer->Clone();
      (void)copy;
    }
  }
  return 0;
}
