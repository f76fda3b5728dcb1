// The files of the capture store: the pending row and the write of each picture file,
// its free name, its provenance text, and the files written while their rows could not
// be.
#pragma once

#include <boost/asio/thread_pool.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "common/event_loop.h"
#include "common/status_events.h"
#include "library/library.h"
#include "worker/capture/library_link.h"

namespace marlowen {

// Writes the pictures of one run into its output folder, each with its row in the
// library when the library is on. A file comes first: its row is committed as pending
// before it is written, so that a crash leaves nothing out of step, and a library failure
// never keeps a file from being written; a file written without its row in step is kept
// in a list and recorded once the library can take it.
//
// Ownership: the link and the pool belong to the caller and must outlive this object.
// Thread: the run's event-loop thread; the file work runs on the pool. Only under the
// capture store's registry lock.
class PictureFiles {
 public:
  using LogFn = std::function<void(const std::string&)>;
  // Receives PicturesLost for a file that cannot be written.
  using EventFn = std::function<void(const StatusEvent&)>;
  using WriteTransaction = PictureLibrary::WriteTransaction;

  // `output_dir` lexically normal, without a trailing separator; `start_url` is the chat
  // page's address, written into each file as its source.
  PictureFiles(std::filesystem::path output_dir, std::string start_url, LibraryLink& link,
               LogFn log, EventFn on_event, boost::asio::thread_pool& pool);

  // `file`, a path under the output folder, as a row's path: relative to the folder.
  std::string row_path(const std::filesystem::path& file) const;

  // `png` with the provenance text of a new file made from `prompt`. Never fails.
  Task<std::string> with_new_provenance(const std::string& png, const std::string& prompt) const;
  // `png` as the larger copy of the file `saved`, which keeps its provenance text (that of
  // `prompt` when the file has none or cannot be read); `replaced_bytes` is set to the
  // file's length, 0 when unknown. Never fails.
  Task<std::string> with_kept_provenance(const std::string& png, const std::filesystem::path& saved,
                                         const std::string& prompt, int64_t& replaced_bytes) const;

  // Writes `png` as the file of `record`: a new file (`new_file`; its path becomes the
  // first free one beside it, set in `record`) or in place of the file at record.path.
  // Within `write` (nullptr while the library is off), `record` is first committed as a
  // pending row: as new, or as the larger copy of the row `upgrade_id` (0: a file whose
  // row is not known, which gets none). Returns the row's id, 0 without one. A file that
  // cannot be written is logged ("[WARN r.. ..] 保存失败") with a PicturesLost, and its
  // filesystem_error thrown; `round_no` and `label` name it in the line.
  Task<int64_t> write(int64_t round_no, const std::string& label, PictureRecord& record,
                      std::optional<int64_t> upgrade_id, bool new_file, const std::string& png,
                      WriteTransaction* write);

  // Records in the library the files written without their row in step (picture_file_row);
  // files gone since are passed over. Returns the new rows' ids by their paths: empty when
  // there was none to record; nothing while the library is off, or when it fails (the
  // link is then off and the files wait). Outside a write transaction.
  Task<std::optional<std::map<std::string, int64_t>>> record_files_out_of_step();

 private:
  // Commits `record` as write() does; returns its id, 0 when there is no library to record
  // it in.
  Task<int64_t> record_pending(PictureRecord& record, std::optional<int64_t> upgrade_id,
                               bool new_file, WriteTransaction* write);
  // `path`, or when a row of `write` (if any) or a file has it already, the first free
  // "{stem}-{n}.png" beside it.
  std::string unused_path(WriteTransaction* write, const std::string& path) const;

  const std::filesystem::path output_dir_;
  const std::string start_url_;
  LibraryLink& link_;
  LogFn log_;
  EventFn on_event_;
  boost::asio::thread_pool& pool_;
  // This run's files (as row paths) written without their row in step: while the library
  // was off, or after another program removed the row.
  std::set<std::string> out_of_step_;
};

// "r{round} {label}] ": the tail of every capture log line's tag.
std::string capture_tag(int64_t round_no, const std::string& label);

}  // namespace marlowen
