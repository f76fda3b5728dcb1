// Which responses of the chat page are picture candidates.
#include "worker/chat_page.h"

#include <gtest/gtest.h>

#include <utility>

namespace marlowen {
namespace {

// Checks by table the two tests that pick picture responses, one on the address and one on the
// content type. An address matches in any letter case and even inside the query, but "/png"
// without the dot does not.
TEST(LooksLikeImageUrl, MatchesAnyMarkerAnywhereAfterLowerCasing) {
  const std::pair<const char*, bool> cases[] = {
      {"https://example.com/a/B.PNG?x=1", true},
      {"https://example.com/download?name=cat.png", true},
      {"https://example.com/a.jpgfoo", true},
      {"https://example.com/a.JPEG", true},
      {"https://example.com/photo.webp#frag", true},
      {"https://P3-FLOW-IMAGEX-SIGN.example.com/obj", true},
      {"https://cdn.byteimg.com/obj", true},
      {"https://example.com/a.gif", false},
      {"https://example.com/png", false},
      {"", false},
  };
  for (const auto& [url, expected] : cases) EXPECT_EQ(looks_like_image_url(url), expected) << url;
}

// Unlike the address, the type is compared as it stands: a capital letter or a leading space
// fails, while a bare "image/" passes.
TEST(IsImageContentType, NeedsTheExactLowerCasePrefix) {
  const std::pair<const char*, bool> cases[] = {
      {"image/png", true},
      {"image/webp; charset=binary", true},
      {"image/", true},
      {"Image/png", false},
      {" image/png", false},
      {"text/html", false},
      {"application/octet-stream", false},
      {"", false},
  };
  for (const auto& [type, expected] : cases) {
    EXPECT_EQ(is_image_content_type(type), expected) << '"' << type << '"';
  }
}

}  // namespace
}  // namespace marlowen
