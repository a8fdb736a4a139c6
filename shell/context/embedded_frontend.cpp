#include "shell/context/embedded_frontend.h"

namespace mo::shell {

std::vector<HashSource> EmbeddedFrontend::policy_hashes(std::string_view page) const {
  std::vector<HashSource> out(global_.begin(), global_.end());
  for (const PageHashes& p : pages_) {
    if (p.page != page) continue;
    out.insert(out.end(), p.hashes.begin(), p.hashes.end());
    break;
  }
  return out;
}

}  // namespace mo::shell
