// marlowen-library: looks after the picture library of an output folder.
//
//   marlowen-library index DIR              records the PNG files under DIR
//   marlowen-library stats [DIR]            pictures and bytes, per day and per prompt
//   marlowen-library find TEXT [DIR]        pictures whose prompt contains TEXT
//   marlowen-library check [--prune] [DIR]  rows and files out of step
//   marlowen-library forget --missing [DIR] forgets the rows whose file is gone
//   marlowen-library export [OPTIONS] DIR DEST  copies chosen pictures as a data set
//   marlowen-library plan [--json] [DIR]    where the latest collection plans stand
//   marlowen-library search-index [DIR]     builds a shared library's prompt search index
//   marlowen-library --version | --help
//
// Every command takes --library URL: the PostgreSQL database (a libpq connection string)
// whose library the programs of several computers share, in place of DIR's own file.
// DIR defaults to "outputs" in the current folder, the program's default output folder.
// Exit status: 0 done, 1 check found something wrong or export missed files, 2 bad
// arguments, 3 the library or the folder could not be opened, read or written, 130 an
// export cancelled.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/byte_size_text.h"
#include "common/fs.h"
#include "common/text.h"
#include "library/library.h"
#include "library/picture_file_row.h"
#include "library/postgres.h"
#include "library_export_command.h"
#include "library_plan_command.h"

namespace {

namespace fs = std::filesystem;
using marlowen::PictureLibrary;

constexpr int EXIT_OK = 0;
constexpr int EXIT_CHECK_FOUND = 1;
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_FAILED = 3;

// The program's default output folder (the window's and run-worker's default too).
constexpr const char* DEFAULT_DIR = "outputs";
// Files `index` records per transaction: an interrupted index loses at most one batch of
// work, and the other program using the library waits for at most one batch.
constexpr size_t INDEX_BATCH = 64;

// The help before the commands, and after them.
constexpr const char* HELP_HEAD =
    "管理一个输出文件夹的图库（DIR/marlowen-library.sqlite3）。\n"
    "DIR 缺省为当前文件夹下的 outputs。\n"
    "\n"
    "命令：\n";
constexpr const char* HELP_TAIL =
    "index、check --prune 和 forget 会改动图库，有程序正在使用图库时不执行。\n"
    "\n"
    "选项：\n"
    "  --library URL  改用多台电脑共用的 PostgreSQL 图库（libpq 连接串，不含密码；\n"
    "                 密码写进 ~/.pgpass）；DIR 仍是本机保存图片的文件夹\n"
    "  --version   显示版本后退出\n"
    "  --help      显示本帮助后退出；写在命令后（如 export --help）只显示该命令的说明\n"
    "\n"
    "退出状态：0 完成；1 check 发现问题；2 参数错误；\n"
    "3 图库或文件夹无法打开、读取或写入（原因写到标准错误）。\n"
    "export 另有：1 有文件缺失或已损坏，未导出；130 被取消。\n";

// Each command's lines of the help, in the order the help lists them.
struct CommandHelp {
  std::string_view name;
  const char* text;
};
constexpr std::array<CommandHelp, 8> COMMAND_HELP = {{
    {"index",
     "  index DIR              把 DIR 下已有的 PNG 图片记入图库（中断后再运行可接着做）\n"},
    {"stats", "  stats [DIR]            图片数和大小，按日期和按提示词分列\n"},
    {"find", "  find TEXT [DIR]        提示词含 TEXT 的图片，新的在前，每行一个路径\n"},
    {"check",
     "  check [--prune] [DIR]  列出文件缺失或已改动的记录和没有记录的图片；\n"
     "                         --prune 删除文件缺失的记录（及指向文件夹之外的记录）\n"},
    {"forget", "  forget --missing [DIR] 删除文件缺失的记录：移走或删掉的图片以后可以再次保存\n"},
    {"export",
     "  export [选项] DIR DEST 把选出的图片复制到文件夹 DEST，作为数据集：\n"
     "    --prompt TEXT        提示词含 TEXT 的图片\n"
     "    --since DATE         DATE（YYYY-MM-DD）及以后保存的图片\n"
     "    --until DATE         DATE 及以前保存的图片\n"
     "    --shape 9:16|4:3|other  这种比例的图片（横竖皆可）\n"
     "    --layout files|captions|jsonl  只有图片（缺省）；每张图片旁一个同名 .txt，\n"
     "                         内容为提示词；或图片加一个 metadata.jsonl\n"
     "    --strip-provenance   复制时去除图片中的来源信息（提示词、来源、时间）\n"
     "    --include-broken     已损坏（不完整）的图片文件也照原样复制\n"
     "    同名的图片依次改名为 -2、-3…，不覆盖任何文件；文件缺失或已损坏的图片列在最后。\n"
     "    Ctrl-C 在当前图片写完后停止，不留下写了一半的文件。\n"},
    {"plan",
     "  plan [--json] [DIR]    最近的采集计划（每条目标张数）：每条提示词已有几张、目标几张、\n"
     "                         最近何时保存；共享图库还列出正在处理它的电脑。\n"
     "                         --json 以 JSON 输出，供脚本读取\n"},
    {"search-index",
     "  search-index [DIR]     为共享图库（--library）建立按提示词查找的索引：\n"
     "                         图片很多时可能需要几分钟，其间其他电脑照常写入；\n"
     "                         程序打开图库时也会自动建立一次，失败后不再重试\n"},
}};

// The help of the command `command`, or of them all when it names none.
std::string help_text(std::string_view command) {
  std::string commands;
  for (const CommandHelp& help : COMMAND_HELP) {
    if (command.empty() || help.name == command) commands += help.text;
  }
  if (commands.empty()) return help_text({});
  return HELP_HEAD + commands + HELP_TAIL;
}

// The PNG files under `dir` (temporary files left by an interrupted write and symbolic
// links excepted), as paths relative to `dir` with '/' separators, sorted.
std::vector<std::string> png_files_under(const fs::path& dir) {
  std::vector<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    // A link is no file of the folder: it may lead anywhere.
    if (fs::is_regular_file(entry.symlink_status()) && entry.path().extension() == ".png" &&
        !name.starts_with(marlowen::TEMP_FILE_PREFIX)) {
      files.push_back(entry.path().lexically_relative(dir).generic_string());
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

// What a command works on: the folder, and the shared library's address (empty: the
// folder's own file).
struct Target {
  fs::path dir;
  std::string library_url;
};

std::unique_ptr<PictureLibrary> open_existing(const Target& target) {
  return PictureLibrary::open_existing(target.dir, target.library_url);
}

// The library of `target` for a command that changes it: refused while a program uses the
// folder's library.
std::unique_ptr<PictureLibrary> open_for_change(const Target& target, bool create) {
  auto library =
      create ? PictureLibrary::open(target.dir, target.library_url) : open_existing(target);
  library->claim_sole_use();
  return library;
}

int index_folder(const Target& target) {
  const fs::path& dir = target.dir;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    std::cerr << "找不到文件夹：" << dir.string() << '\n';
    return EXIT_FAILED;
  }
  auto library = open_for_change(target, true);
  const std::vector<std::string> recorded = library->all_paths();
  const std::set<std::string> known(recorded.begin(), recorded.end());
  std::vector<std::string> todo;
  for (std::string& path : png_files_under(dir)) {
    if (!known.contains(path)) todo.push_back(std::move(path));
  }
  const bool on_terminal = ::isatty(STDERR_FILENO) == 1;
  std::vector<marlowen::StoredPicture> batch;
  size_t added = 0;
  size_t unreadable = 0;
  for (size_t i = 0; i < todo.size(); ++i) {
    try {
      batch.push_back(marlowen::picture_file_row(dir, todo[i]));
    } catch (const std::exception& e) {
      if (on_terminal) std::cerr << '\n';
      std::cerr << "跳过无法读取的图片：" << (dir / todo[i]).string() << "：" << e.what() << '\n';
      ++unreadable;
    }
    if (batch.size() == INDEX_BATCH || i + 1 == todo.size()) {
      library->add_existing(batch);
      added += batch.size();
      batch.clear();
    }
    if (on_terminal) std::cerr << "\r索引中：" << i + 1 << " / " << todo.size() << std::flush;
  }
  if (on_terminal && !todo.empty()) std::cerr << '\n';
  std::cout << "新记入 " << added << " 张，已在图库中 " << known.size() << " 张，无法读取 "
            << unreadable << " 张\n";
  return EXIT_OK;
}

int print_stats(const Target& target) {
  const marlowen::LibraryStats stats = open_existing(target)->stats();
  using marlowen::byte_size_text;
  std::cout << "图片：" << stats.pictures << " 张，" << byte_size_text(stats.bytes)
            << "\n按日期：\n";
  for (const auto& day : stats.per_day) {
    std::cout << "  " << day.key << "  " << day.pictures << " 张  " << byte_size_text(day.bytes)
              << '\n';
  }
  std::cout << "按提示词：\n";
  for (const auto& prompt : stats.per_prompt) {
    std::cout << "  " << prompt.pictures << " 张  " << byte_size_text(prompt.bytes) << "  "
              << (prompt.key.empty() ? "（无提示词）" : prompt.key) << '\n';
  }
  return EXIT_OK;
}

int print_plans(const Target& target, bool as_json) {
  const std::vector<marlowen::PlanReport> plans =
      open_existing(target)->latest_plans(marlowen::PLANS_SHOWN);
  if (as_json) {
    marlowen::print_plans_json(std::cout, plans);
  } else {
    marlowen::print_plans(std::cout, plans);
  }
  return EXIT_OK;
}

int build_search_index(const Target& target) {
  if (target.library_url.empty()) {
    std::cout << "图库文件的提示词索引随图库建立，无需另建\n";
    return EXIT_OK;
  }
  const auto library = open_existing(target);
  if (!library->build_search_index()) {
    std::cerr << library->search_note() << '\n';
    return EXIT_FAILED;
  }
  std::cout << "提示词索引已建立\n";
  return EXIT_OK;
}

int find_pictures(const Target& target, std::string_view text) {
  const auto library = open_existing(target);
  if (const std::string note = library->search_note(); !note.empty()) {
    std::cerr << "提示：" << note << '\n';
  }
  for (const marlowen::PictureRecord& found : library->find(text)) {
    if (found.elsewhere_computer.empty()) {
      std::cout << (target.dir / found.path).string() << '\n';
    } else {
      std::cout << (fs::path(found.elsewhere_folder) / found.path).string() << "（"
                << found.elsewhere_computer << "）\n";
    }
  }
  return EXIT_OK;
}

// Forgets the rows of `rows` and says how many went, as `what`.
void forget_rows(PictureLibrary& library, const std::vector<std::pair<int64_t, std::string>>& rows,
                 const char* what) {
  std::vector<int64_t> ids;
  for (const auto& row : rows) ids.push_back(row.first);
  std::cout << "已删除 " << library.forget(ids) << " 条" << what << "\n";
}

// Forgets the rows whose file is gone and, when there are any, those that lead outside
// the folder (which never name a file of it).
void forget_rows_without_file(PictureLibrary& library, const marlowen::CheckReport& report) {
  forget_rows(library, report.missing, "文件缺失的记录");
  if (!report.outside.empty()) forget_rows(library, report.outside, "指向输出文件夹之外的记录");
}

// The rows whose file was moved away or deleted go: those pictures may be saved again.
int forget_missing(const Target& target) {
  auto library = open_for_change(target, false);
  forget_rows_without_file(*library, library->check());
  return EXIT_OK;
}

int check_library(const Target& target, bool prune) {
  const fs::path& dir = target.dir;
  auto library = prune ? open_for_change(target, false) : open_existing(target);
  const marlowen::CheckReport report = library->check();
  for (const auto& [id, path] : report.missing) {
    std::cout << "文件缺失：" << (dir / path).string() << '\n';
  }
  for (const auto& [id, path] : report.outside) {
    std::cout << "指向输出文件夹之外的记录（已忽略）："
              << marlowen::one_line_excerpt(path, marlowen::LOGGED_TEXT_CHARS) << '\n';
  }
  for (const auto& path : report.changed)
    std::cout << "文件已改动：" << (dir / path).string() << '\n';
  for (const auto& path : report.unrecorded) {
    std::cout << "没有记录：" << (dir / path).string() << '\n';
  }
  for (const auto& path : report.taken_over) {
    std::cout << "已由别处更大的副本取代，可以删除：" << (dir / path).string() << '\n';
  }
  if (prune && (!report.missing.empty() || !report.outside.empty())) {
    forget_rows_without_file(*library, report);
  }
  if (report.ok()) std::cout << "图库与文件一致\n";
  return report.ok() ? EXIT_OK : EXIT_CHECK_FOUND;
}

// The command's folder argument: the one left after the others, or the default.
std::optional<fs::path> folder_argument(const std::vector<std::string>& rest) {
  if (rest.size() > 1) return std::nullopt;
  return fs::path(rest.empty() ? DEFAULT_DIR : rest.front());
}

// Takes "--library URL" out of `args`, wherever it stands; returns URL, or empty without
// one. Nothing when the option lacks its value.
std::optional<std::string> take_library_option(std::vector<std::string>& args) {
  const auto option = std::find(args.begin(), args.end(), "--library");
  if (option == args.end()) return std::string();
  if (option + 1 == args.end()) return std::nullopt;
  std::string url = *(option + 1);
  args.erase(option, option + 2);
  return url;
}

int run_command(std::vector<std::string> args, const std::string& usage) {
  const auto bad_usage = [&] {
    std::cerr << usage;
    return EXIT_USAGE;
  };
  const std::optional<std::string> library_url = take_library_option(args);
  if (!library_url || args.empty()) return bad_usage();
  if (!library_url->empty()) {
    if (const std::string problem = marlowen::library_url_problem(*library_url); !problem.empty()) {
      std::cerr << problem << '\n';
      return EXIT_USAGE;
    }
  }
  const std::string command = args.front();
  std::vector<std::string> rest(args.begin() + 1, args.end());
  const auto target = [&](const fs::path& dir) { return Target{dir, *library_url}; };
  if (command == "index") {
    return rest.size() == 1 ? index_folder(target(rest.front())) : bad_usage();
  }
  if (command == "export") return marlowen::export_command(rest, *library_url, usage);
  if (command == "find") {
    if (rest.empty()) return bad_usage();
    const std::string text = rest.front();
    rest.erase(rest.begin());
    const auto dir = folder_argument(rest);
    return dir ? find_pictures(target(*dir), text) : bad_usage();
  }
  // The one option a command may take, before its folder.
  const char* option = command == "check"    ? "--prune"
                       : command == "forget" ? "--missing"
                       : command == "plan"   ? "--json"
                                             : "";
  const bool has_option = !rest.empty() && rest.front() == option;
  if (has_option) rest.erase(rest.begin());
  const auto dir = folder_argument(rest);
  if (!dir) return bad_usage();
  if (command == "stats") return print_stats(target(*dir));
  if (command == "search-index") return build_search_index(target(*dir));
  if (command == "plan") return print_plans(target(*dir), has_option);
  if (command == "check") return check_library(target(*dir), has_option);
  if (command == "forget" && has_option) return forget_missing(target(*dir));
  return bad_usage();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string name = fs::path(argv[0]).filename().string();
  const std::string usage =
      "用法：" + name +
      " [--library URL] index DIR | stats [DIR] | find TEXT [DIR] | "
      "check [--prune] [DIR] | forget --missing [DIR] | plan [--json] [DIR] | "
      "search-index [DIR] | "
      "export [--prompt TEXT] [--since DATE] [--until DATE] "
      "[--shape 9:16|4:3|other] [--layout files|captions|jsonl] "
      "[--strip-provenance] [--include-broken] DIR DEST\n";
  const std::string_view option = argc == 2 ? argv[1] : "";
  if (option == "--version") {
    std::cout << name << ' ' << MARLOWEN_VERSION << '\n';
    return EXIT_OK;
  }
  // Asked anywhere, even after a command and among its arguments, --help only helps.
  if (const auto asked = std::find(argv + 1, argv + argc, std::string_view("--help"));
      asked != argv + argc) {
    std::cout << usage << '\n' << help_text(asked == argv + 1 ? "" : argv[1]);
    return EXIT_OK;
  }
  if (argc < 2) {
    std::cerr << usage;
    return EXIT_USAGE;
  }
  try {
    return run_command(std::vector<std::string>(argv + 1, argv + argc), usage);
  } catch (const std::exception& e) {
    std::cerr << name << "：" << e.what() << '\n';
    return EXIT_FAILED;
  }
}
