/*
 * Turns a picture response into a PreparedPicture or a refusal. read_picture awaits the body,
 * hands the decoding to the pool through prepare_picture, and last moves the round's data from the
 * arrival onto the result. A refusal travels as a value in `refused`, so callers test that field
 * before they use the pixels.
 */
#include "worker/capture/picture_intake.h"

#include <utility>

#include "browser/browser.h"
#include "capture/picture.h"
#include "worker/capture/page_state.h"

namespace marlowen {

namespace {

// The checks of read_picture that follow the read.
PreparedPicture prepare_picture(const std::string& body, const ShapeRule& shapes) {
  PreparedPicture picture;
  try {
    const auto [width, height] = probe_picture(body);
    picture.meta.size = {width, height};
    // Judged from the probed size before analyse_picture runs, so a picture of the wrong shape is
    // never analysed.
    if (!aspect_ok_multi(width, height, shapes.enable_916, shapes.require_916_portrait,
                         shapes.enable_43, shapes.tolerance)) {
      picture.refused = PictureFate::kWrongShape;
      return picture;
    }
    PictureAnalysis analysis = analyse_picture(body);
    picture.fingerprint = analysis.fingerprint;
    picture.pixels = std::move(analysis.picture);
    // The cast makes the product 64-bit: 50000 x 50000 gives 2500000000, more than a 32-bit int
    // holds.
    picture.meta.area = static_cast<int64_t>(width) * height;
    picture.meta.received_bytes = static_cast<int64_t>(body.size());
    picture.meta.thumbnail = std::move(analysis.thumbnail);
  } catch (const PictureError&) {
    picture.refused = PictureFate::kUnreadable;
  }
  return picture;
}

}  // namespace

ShapeRule::ShapeRule(const RunParams& params)
    : enable_916(params.enable_916),
      require_916_portrait(params.require_916_portrait),
      enable_43(params.enable_43),
      tolerance(params.aspect_tol) {}

Task<PreparedPicture> read_picture(browser::Response& resp, PreparedPicture arrival,
                                   const ShapeRule& shapes, boost::asio::thread_pool& pool) {
  // Returned by the two early refusals without the arrival's address and round; a refusal from
  // prepare_picture does get them.
  PreparedPicture dropped;
  std::string body;
  try {
    body = co_await resp.body();
  } catch (const browser::BrowserError&) {
    dropped.refused = PictureFate::kUnreadable;
    co_return dropped;
  }
  if (body.size() < MIN_BYTES) {
    dropped.refused = PictureFate::kTooSmall;
    co_return dropped;
  }
  // The lambda borrows `body` and `shapes`, so both must live until the pool is done; this frame
  // holds `body` across the wait.
  PreparedPicture picture = co_await run_on(pool, [&] { return prepare_picture(body, shapes); });
  picture.url = std::move(arrival.url);
  picture.round_no = arrival.round_no;
  picture.round_out = std::move(arrival.round_out);
  picture.prompt = std::move(arrival.prompt);
  picture.round_saved = std::move(arrival.round_saved);
  co_return picture;
}

}  // namespace marlowen
