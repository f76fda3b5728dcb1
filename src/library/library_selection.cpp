// The choice of pictures that the collection view and export make: the catalog of
// written pictures, the prompt search and the filters over them.
#include <algorithm>

#include "library/library.h"

namespace marlowen {

std::vector<CatalogRow> PictureLibrary::catalog() {
  return store_->catalog();
}

std::vector<int64_t> PictureLibrary::prompt_matches(std::string_view text) {
  std::vector<int64_t> ids = store_->prompt_matches(text);
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::vector<CatalogRow> PictureLibrary::select(const PictureFilter& filter) {
  std::vector<CatalogRow> all = store_->catalog();
  const std::vector<int64_t> prompt_ids =
      filter.prompt.empty() ? std::vector<int64_t>() : prompt_matches(filter.prompt);
  std::vector<CatalogRow> kept;
  for (const size_t row : filter_rows(all, filter, prompt_ids)) kept.push_back(std::move(all[row]));
  return kept;
}

}  // namespace marlowen
