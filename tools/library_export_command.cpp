/*
 * Turns the words after `export` into a filter, options and two folders, copies the pictures the
 * filter selects and reports the outcome as an exit status. The arguments and the destination are
 * checked before the library is opened, so a mistake in them ends the command early. The signal
 * handler and the copy share one atomic flag: the handler sets it, and the export is handed it to
 * learn of a cancellation.
 */
#include "library_export_command.h"

#include <atomic>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <optional>

#include "library/export.h"

namespace marlowen {
namespace {

namespace fs = std::filesystem;

constexpr int EXIT_OK = 0;
constexpr int EXIT_MISSING = 1;
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_FAILED = 3;
constexpr int EXIT_CANCELLED = 130;  // as a shell reports a command ended by Ctrl-C

std::atomic<bool> cancel_requested{false};
// A signal handler may use an atomic only when it is lock-free: one built on a lock could deadlock
// if the signal interrupted the thread holding that lock.
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void request_cancel(int) {
  cancel_requested.store(true);
}

// What the command line asks for.
struct ExportRequest {
  PictureFilter filter;
  ExportOptions options;
  fs::path dir;
  fs::path dest;
};

// The request `args` make, or why not.
std::optional<ExportRequest> parse_request(const std::vector<std::string>& args,
                                           std::string& problem) {
  ExportRequest request;
  std::vector<std::string> folders;
  // Options and folders may be mixed in any order, and a valued option given twice keeps its last
  // value.
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--strip-provenance" || arg == "--include-broken") {
      (arg == "--strip-provenance" ? request.options.strip_provenance
                                   : request.options.include_broken) = true;
      continue;
    }
    if (arg == "--neutral-names") {
      request.options.neutral_names = true;
      continue;
    }
    if (!arg.starts_with("--")) {
      folders.push_back(arg);
      continue;
    }
    if (i + 1 == args.size()) {
      problem = arg + " 缺少取值";
      return std::nullopt;
    }
    // Takes the next word whatever it looks like and moves `i` past it: in `--prompt --since A B`
    // the prompt is "--since", and A and B are the folders.
    const std::string& value = args[++i];
    if (arg == "--prompt") {
      request.filter.prompt = value;
    } else if (arg == "--since" || arg == "--until") {
      if (!is_day(value)) {
        problem = arg + " 的日期应为 YYYY-MM-DD：" + value;
        return std::nullopt;
      }
      (arg == "--since" ? request.filter.since : request.filter.until) = value;
    } else if (arg == "--shape") {
      const std::optional<PictureShape> shape = parse_shape(value);
      if (!shape) {
        problem = "--shape 只能是 9:16、4:3 或 other：" + value;
        return std::nullopt;
      }
      request.filter.shape = *shape;
    } else if (arg == "--layout") {
      const std::optional<ExportLayout> layout = parse_export_layout(value);
      if (!layout) {
        problem = "--layout 只能是 files、captions 或 jsonl：" + value;
        return std::nullopt;
      }
      request.options.layout = *layout;
    } else {
      problem = "未知选项：" + arg;
      return std::nullopt;
    }
  }
  // `problem` stays empty here, so the caller prints the usage text alone, whether there are too
  // few folders or too many.
  if (folders.size() != 2) return std::nullopt;
  request.dir = folders[0];
  request.dest = folders[1];
  return request;
}

}  // namespace

int export_command(const std::vector<std::string>& args, const std::string& library_url,
                   const std::string& usage) {
  std::string problem;
  const std::optional<ExportRequest> request = parse_request(args, problem);
  if (!request) {
    if (!problem.empty()) std::cerr << problem << '\n';
    std::cerr << usage;
    return EXIT_USAGE;
  }
  if (const std::string why = export_destination_problem(request->dir, request->dest);
      !why.empty()) {
    std::cerr << why << '\n';
    return EXIT_USAGE;
  }
  const auto library = PictureLibrary::open_existing(request->dir, library_url);
  if (const std::string note = library->search_note();
      !note.empty() && !request->filter.prompt.empty()) {
    std::cerr << "提示：" << note << '\n';
  }
  ExportOptions options = request->options;
  // Follows from the library's address and not from an option, so it is set on a copy of the
  // parsed options.
  options.with_computer = !library_url.empty();
  const std::vector<ExportPicture> pictures =
      export_pictures_of(*library, library->select(request->filter));
  // Until here the command leaves both signals as it found them; from here on they only set the
  // flag. The former handlers are not put back on return.
  std::signal(SIGINT, request_cancel);
  std::signal(SIGTERM, request_cancel);
  ExportReport report;
  // Only an ExportError becomes a status here, and then no summary is printed. Other exceptions go
  // on to the caller.
  try {
    report = export_pictures(pictures, request->dest, options, {}, cancel_requested);
  } catch (const ExportError& e) {
    std::cerr << e.what() << '\n';
    return EXIT_FAILED;
  }
  for (const std::string& name : report.written) {
    std::cout << (request->dest / name).string() << '\n';
  }
  for (const std::string& path : report.missing) std::cerr << "文件缺失，未导出：" << path << '\n';
  for (const std::string& path : report.broken) std::cerr << "文件已损坏，未导出：" << path << '\n';
  std::cout << (report.cancelled ? "已取消，" : "") << "已导出 " << report.written.size() << " 张，"
            << report.bytes << " 字节，文件缺失 " << report.missing.size() << " 张";
  if (!report.broken.empty()) std::cout << "，文件已损坏 " << report.broken.size() << " 张";
  std::cout << '\n';
  // Cancellation outranks incomplete results: a cancelled export with two missing files still
  // returns 130.
  if (report.cancelled) return EXIT_CANCELLED;
  return report.missing.empty() && report.broken.empty() ? EXIT_OK : EXIT_MISSING;
}

}  // namespace marlowen
