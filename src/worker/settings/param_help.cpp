/*
 * Joins a fixed table of help texts with the defaults of the parameter records. Keys and their
 * order come from the described members of RunParams and RunnerParams, and defaults from
 * default-constructed records turned into JSON, so the table holds neither. param_help_listing
 * ties the two together: it walks the keys, gets each default as text and passes it to
 * param_help_text, which looks up the table entry.
 */
#include "worker/settings/param_help.h"

#include <algorithm>
#include <array>
#include <boost/json.hpp>
#include <sstream>

#include "common/text.h"

namespace marlowen {
namespace {

namespace json = boost::json;

// How much of a list's first entry a default shows.
constexpr size_t SHOWN_ENTRY_CHARS = 24;

// Looked up by key, so the order here does not affect the listing. The array's size follows from
// the entries, and a key must match the member's name exactly to be found.
constexpr std::array PARAM_HELP = {
    ParamHelp{"start_url", "聊天页面的网址：每个页签都打开它。", "",
              "以 http:// 或 https:// 开头、带主机名的网址"},
    ParamHelp{"output_dir",
              "图片保存在这里，按日期和轮次分文件夹（outputs/日期/r轮次/）；图库文件也在这里。", "",
              "文件夹路径；相对路径相对于工作文件夹"},
    ParamHelp{"wait_after_submit",
              "每轮发出提示词后，监听并保存图片的时长；图片出得慢时调大。按“停止”后，"
              "已发出提示词的一轮仍会听完这段时间，以免丢图。",
              "秒", "0 或更大"},
    ParamHelp{"interval", "每个页签一轮结束后，休息多久再开始下一轮。", "秒", "0 或更小：不休息"},
    ParamHelp{"max_rounds", "整个运行最多做几轮：所有页签合计，自动重启后接着计数。", "轮",
              "0 或更小：不限，直到按“停止”"},
    ParamHelp{"max_save_per_round", "一个页签在一轮中最多保存几张新图片。", "张",
              "0 或更小：不保存新图片"},
    ParamHelp{"concurrency", "同时打开并轮流驱动的页签数。", "个", "至少 1"},
    ParamHelp{
        "mode",
        "每轮怎样从提示词中取一条：固定（总用第一条）、轮询（依次轮流）、随机（每轮随机一条）。",
        "", "fixed（固定）、cycle（轮询）或 random（随机）"},
    ParamHelp{"prompts", "要发送的提示词，每行一条；行首行尾的空白不算。", "",
              "至少一条不为空的提示词"},
    ParamHelp{"expand_templates",
              "按模板展开提示词：{晴天|雨天} 展开为每个选项各一条，__风格__ 展开为工作文件夹中 "
              "wildcards/风格.txt 的每一行；\\{ \\| \\} \\_ 表示这些字符本身。",
              "", ""},
    ParamHelp{"prompts_file",
              "从这个文本文件读入提示词，每行一条（UTF-8 或 GB18030），代替 prompts；"
              "窗口中用“导入…”读入提示词框。",
              "", "文件路径，相对于工作文件夹；留空：不用"},
    ParamHelp{"target_per_prompt",
              "每条提示词在图库中有了这么多张新图后，不再用它；所有提示词都够了，运行自动结束。",
              "张", "0 或更大；0：不设目标"},
    ParamHelp{"enable_916", "保留宽高比接近 9:16 的图片。两种比例都不保留时，任何比例都保存。", "",
              ""},
    ParamHelp{"require_916_portrait", "与“保留 9:16”一起用：只保留竖版（高大于宽）的 9:16 图片。",
              "", ""},
    ParamHelp{"enable_43", "保留宽高比接近 4:3 的图片，横竖皆可。", "", ""},
    ParamHelp{"aspect_tol", "判断宽高比时允许的相对误差：0.03 即与 9:16 或 4:3 相差 3% 以内。", "",
              "0.005 到 0.2；超出的值按最近的边界算"},
    ParamHelp{"library_dedupe",
              "输出目录的图库中已有的图片不再重复保存；遇到更大的副本时，替换图库中原有的文件。"
              "不用时，只与本次运行保存的图片比较。",
              "", ""},
    ParamHelp{"library_url",
              "多台电脑共用一个图库时，填写 PostgreSQL 数据库的连接串，例如 host=图库服务器 "
              "dbname=marlowen user=marlowen。密码请写进 ~/.pgpass，不要写在这里。",
              "", "libpq 连接串或 URI，不含密码；留空：输出目录中的图库文件"},
    ParamHelp{"page_profile",
              "页面改版后，可用页面配置文件（JSON）替换输入框、发送按钮的选择器和图片地址的标记。"
              "模板：marlowen-run --page-profile-template（从源码编译时是 build/tools/run-worker "
              "--page-profile-template）。",
              "", "文件路径，相对于工作文件夹；留空：内置配置"},
    ParamHelp{
        "auto_restart",
        "运行失败后自动重新开始（找不到浏览器、页面配置无法使用等重启也无济于事的失败除外）。", "",
        ""},
    ParamHelp{"restart_delay", "运行失败后，等多久再自动重新开始。", "秒", "0 或更大"},
    ParamHelp{"status_file", "运行状态文件（JSON），供监控脚本读取；只有 marlowen-run 写它。", "",
              "文件路径，相对于工作文件夹；不能为空"},
};

// Appends the names of Record's public described members. A member added to the description
// appears in the keys without a change here, but has no help until the table gains an entry.
template <class Record>
void append_keys(std::vector<std::string>& keys) {
  boost::mp11::mp_for_each<boost::describe::describe_members<Record, boost::describe::mod_public>>(
      [&](auto member) { keys.emplace_back(member.name); });
}

// The records' defaults, as a parameter file writes them.
const json::object& defaults() {
  // Built at the first call and kept; the language makes this initialization thread-safe.
  static const json::object both = [] {
    json::object object = json::value_from(RunParams()).as_object();
    const json::value runner = json::value_from(RunnerParams());
    // Both records share one flat object, so a name present in both would show the runner's
    // default.
    for (const auto& [key, value] : runner.as_object()) object[key] = value;
    return object;
  }();
  return both;
}

// Renders a default for a reader rather than as strict JSON: text goes without quotes, and a list
// as its count and first entry.
std::string shown_value(const json::value& value) {
  if (const json::string* text = value.if_string()) {
    return text->empty() ? "（空）" : std::string(*text);
  }
  if (const json::array* list = value.if_array()) {
    if (list->empty()) return "（空）";
    // The emptiness check above makes front() valid. A list holding just "a cat" shows as "1 条：a
    // cat".
    return std::to_string(list->size()) + " 条：" +
           one_line_excerpt(shown_value(list->front()), SHOWN_ENTRY_CHARS);
  }
  if (value.is_double()) {
    std::ostringstream text;
    text << value.get_double();  // 0.03, where JSON would write 3E-2
    return text.str();
  }
  // Whole numbers and booleans read the same in JSON as in the help, such as 120 or true.
  return json::serialize(value);
}

}  // namespace

const ParamHelp* find_param_help(std::string_view key) {
  const auto entry = std::find_if(PARAM_HELP.begin(), PARAM_HELP.end(),
                                  [&](const ParamHelp& help) { return help.key == key; });
  // The pointer leads into a constant array of static storage, so it stays valid for the whole
  // program.
  return entry == PARAM_HELP.end() ? nullptr : &*entry;
}

std::vector<std::string> param_keys() {
  std::vector<std::string> keys;
  append_keys<RunParams>(keys);
  append_keys<RunnerParams>(keys);
  return keys;
}

std::string param_default_text(std::string_view key) {
  // if_contains gives null for an unknown key instead of throwing, which becomes an empty text.
  const json::value* value = defaults().if_contains(key);
  return value == nullptr ? std::string() : shown_value(*value);
}

// Lines without content are left out. For "wait_after_submit" with "120" the lines after the
// description are "单位：秒", "默认：120" and "范围：0 或更大"; for "enable_43" only the default follows.
std::string param_help_text(std::string_view key, std::string_view default_text) {
  const ParamHelp* help = find_param_help(key);
  if (help == nullptr) return {};
  std::string text(help->what);
  if (!help->unit.empty()) text += "\n单位：" + std::string(help->unit);
  if (!default_text.empty()) text += "\n默认：" + std::string(default_text);
  if (!help->range.empty()) text += "\n范围：" + std::string(help->range);
  return text;
}

std::string param_help_listing() {
  std::string listing;
  for (const std::string& key : param_keys()) {
    listing += "  " + key + '\n';
    // Split again so that each line of the help gets the indent, not just the first.
    for (const std::string& line : split_lines(param_help_text(key, param_default_text(key)))) {
      listing += "      " + line + '\n';
    }
  }
  return listing;
}

}  // namespace marlowen
