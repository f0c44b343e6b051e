/*
 * Turns a list of images into one verdict: with the store's switch on, it stops at the first image
 * that is neither exempt nor approved, so later ones are not looked up.
 */
#include "internal/quorlane/engine/image_policy.h"

#include <algorithm>

#include <fmt/format.h>

#include "internal/quorlane/store/store.h"

namespace vl::engine {

Status EnforceImagePolicy(const Context& ctx, store::Store& st,
                          const std::vector<std::string>& images,
                          const std::vector<std::string>& exempt) {
  auto enabled = st.GetImagePolicyEnabled(ctx);
  if (!enabled) return Fail(enabled.error());
  if (!*enabled) return Ok();
  for (const auto& image : images) {
    if (std::find(exempt.begin(), exempt.end(), image) != exempt.end()) continue;
    auto ok = st.IsImageApproved(ctx, image);
    if (!ok) return Fail(ok.error());
    if (!*ok) {
      Error refused(fmt::format("{}: {}", ErrImageNotApproved.Message(), image));
      // The text now names the image, so the fixed error is attached as well.
      refused.Also(ErrImageNotApproved);
      return Fail(std::move(refused));
    }
  }
  return Ok();
}

}  // namespace vl::engine
