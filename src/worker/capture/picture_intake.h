// The first steps of the capture path: a picture response's body read, its length, shape
// and decoding checked, and its fingerprint taken, before the registry step weighs it.
#pragma once

#include <boost/asio/thread_pool.hpp>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "capture/decoded_picture.h"
#include "capture/fingerprint.h"
#include "common/event_loop.h"
#include "worker/capture/picture_registry.h"
#include "worker/capture/round_tally.h"
#include "worker/settings/run_params.h"

namespace marlowen {

namespace browser {
class Response;
}  // namespace browser

// The picture of one response, as the registry step needs it.
struct PreparedPicture {
  std::optional<PictureFate> refused;  // the check that dropped it silently; none: kept
  SavedMeta meta;                      // path unset; the size alone once probed, if refused
  Fingerprint fingerprint;
  DecodedPicture pixels;  // until converted to `png`
  std::string png;        // without the provenance text, which depends on the match
  std::string url;        // the response's address
  // The tab's round when the response arrived: the picture belongs to it, however long
  // its registry step waits, also once the tab has begun its next round.
  int64_t round_no = 0;
  std::filesystem::path round_out;
  std::string prompt;
  std::shared_ptr<std::map<size_t, SavedMeta>> round_saved;  // its saved_by_hash_round
};

// The shapes a run keeps (aspect_ok_multi), from its record.
struct ShapeRule {
  explicit ShapeRule(const RunParams& params);
  bool enable_916;
  bool require_916_portrait;
  bool enable_43;
  double tolerance;
};

// The picture of `resp`, of the round and address in `arrival`: its body read, then on
// `pool` its length, shape (`shapes`) and decoding checked and its fingerprint and
// thumbnail taken; refused (with the fate that refuses it) when a check fails: an
// unreadable body as kUnreadable, a short one as kTooSmall, a shape `shapes` does not keep
// as kWrongShape (with its size), one that does not decode as kUnreadable. Fails only
// when cancelled.
Task<PreparedPicture> read_picture(browser::Response& resp, PreparedPicture arrival,
                                   const ShapeRule& shapes, boost::asio::thread_pool& pool);

}  // namespace marlowen
