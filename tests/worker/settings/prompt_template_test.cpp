#include "worker/settings/prompt_template.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <new>

#include "support/scratch_folder.h"

namespace marlowen {
namespace {

using Prompts = std::vector<std::string>;

class PromptTemplateTest : public testing::ScratchFolderTest {
 protected:
  void write_list(const std::string& name, const std::string& bytes) {
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / (name + ".txt"), std::ios::binary) << bytes;
  }
};

// Each box's prompts in their documented order, and their count, which agrees.
TEST_F(PromptTemplateTest, ExpandsInTheDocumentedOrder) {
  write_list("风格", "# 注释\n\n水彩\n {油画|素描} \n");
  write_list("hair_color", "黑\n");
  const struct {
    const char* box;
    Prompts prompts;
  } cases[] = {
      {"没有模板的一行", {"没有模板的一行"}},
      {"{红色|蓝色}的{猫|狗}", {"红色的猫", "红色的狗", "蓝色的猫", "蓝色的狗"}},
      {"{a|b{1|2}}c", {"ac", "b1c", "b2c"}},
      {"{|大}猫", {"猫", "大猫"}},
      {"__风格__的猫", {"水彩的猫", "油画的猫", "素描的猫"}},
      {"__hair_color__发", {"黑发"}},
      {"\\{不是模板\\}\\|\\_\\_x\\_\\_", {"{不是模板}|__x__"}},
      {"9:16 | 高清 a_b \\n", {"9:16 | 高清 a_b \\n"}},
      {"第一行{1|2}\n\n  第二行  \n", {"第一行1", "第一行2", "第二行"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(expand_prompt_templates(c.box, dir_), c.prompts) << c.box;
    EXPECT_EQ(count_prompt_templates(c.box, dir_), c.prompts.size()) << c.box;
  }
}

// Each refusal names the line and the column (in characters) where the fault lies.
TEST_F(PromptTemplateTest, RefusesFaultsNamingLineAndColumn) {
  write_list("空", "# 只有注释\n\n");
  write_list("坏", "好\n{没闭合\n");
  const struct {
    const char* box;
    const char* message;
  } cases[] = {
      {"好的\n中文{红|蓝", "提示词第 2 行第 3 列：花括号没有闭合（写 \\{ 表示它本身）"},
      {"猫}", "提示词第 1 行第 2 列：多余的右花括号“}”（写 \\} 表示它本身）"},
      {"猫__风格", "提示词第 1 行第 2 列：词表名没有闭合（写 \\_ 表示下划线本身）"},
      {"__../x__", "提示词第 1 行第 1 列：词表名无效：“../x”"},
      {"____", "提示词第 1 行第 1 列：词表名无效：“”"},
      {"\n\n一只__没有__", "提示词第 3 行第 3 列：找不到词表文件 wildcards/没有.txt"},
      {"__空__", "提示词第 1 行第 1 列：词表文件 wildcards/空.txt 是空的"},
      {"__坏__", "词表文件 wildcards/坏.txt 第 2 行第 1 列：花括号没有闭合（写 \\{ 表示它本身）"},
      {"{|}", "提示词第 1 行第 1 列：展开后有空的提示词"},
  };
  for (const auto& c : cases) {
    try {
      expand_prompt_templates(c.box, dir_);
      ADD_FAILURE() << "accepted: " << c.box;
    } catch (const PromptTemplateError& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.box;
    }
  }
}

// A box beyond the limit is counted as "more" at once, without being expanded, and refused
// at the line where the total passed the limit.
TEST_F(PromptTemplateTest, ABoxBeyondTheLimitIsRefused) {
  const std::string ten = "{0|1|2|3|4|5|6|7|8|9}";
  const std::string hundred_thousand = ten + ten + ten + ten + ten;
  EXPECT_EQ(count_prompt_templates(hundred_thousand, dir_), MAX_EXPANDED_PROMPTS);
  EXPECT_EQ(expand_prompt_templates(hundred_thousand, dir_).size(), MAX_EXPANDED_PROMPTS);

  const std::string huge = hundred_thousand + ten + ten + ten + ten + ten + ten + ten + ten;
  EXPECT_EQ(count_prompt_templates(huge, dir_), MAX_EXPANDED_PROMPTS + 1);
  EXPECT_EQ(count_prompt_templates("x\n" + hundred_thousand, dir_), MAX_EXPANDED_PROMPTS + 1);
  try {
    expand_prompt_templates("x\n" + hundred_thousand, dir_);
    ADD_FAILURE() << "accepted a box beyond the limit";
  } catch (const PromptTemplateError& e) {
    EXPECT_EQ(std::string(e.what()), "提示词第 2 行第 1 列：展开后超过 100000 条提示词");
  }
  EXPECT_THROW(count_prompt_templates(std::string(1000, '{'), dir_), PromptTemplateError);
}

// What a box's refusal in a child held to a small address space came to.
enum ChildOutcome : int {
  kRefusedAsExpected = 0,
  kAccepted = 1,
  kOutOfMemory = 2,
  kOtherRefusal = 3,
};

// A box of sixteen references to a word list of two 64 KiB entries is 65,536 prompts,
// within the count, but 64 GiB: refused before anything is expanded, by the count as by
// the expansion, naming its line, also in a process held to 2 GiB of address space (as a
// service may hold the runner), where expanding would end in an allocation failure. A box
// of long prompts within the budget is expanded.
TEST_F(PromptTemplateTest, ABoxOfLongPromptsIsRefusedBeforeItIsExpanded) {
  write_list("长", std::string(64 * 1024, 'a') + "\n" + std::string(64 * 1024, 'b') + "\n");
  std::string box = "短\n";
  for (int i = 0; i < 16; ++i) box += "__长__";
  const std::string refused = "提示词第 2 行第 1 列：展开后的提示词共超过 64 MiB";
  EXPECT_EQ(expand_prompt_templates("__长____长__", dir_).size(), 4u);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
#if !defined(__SANITIZE_ADDRESS__)  // its shadow memory needs terabytes of address space
    const rlimit two_gib{rlim_t{2} << 30, rlim_t{2} << 30};
    ::setrlimit(RLIMIT_AS, &two_gib);
#endif
    int outcome = kRefusedAsExpected;
    for (const bool expand : {false, true}) {
      try {
        if (expand) {
          expand_prompt_templates(box, dir_);
        } else {
          count_prompt_templates(box, dir_);
        }
        outcome = kAccepted;
      } catch (const PromptTemplateError& e) {
        if (e.what() != refused) outcome = kOtherRefusal;
      } catch (const std::bad_alloc&) {
        outcome = kOutOfMemory;
      }
      if (outcome != kRefusedAsExpected) break;
    }
    ::_exit(outcome);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), kRefusedAsExpected);
}

// A word list saved by a Chinese editor in GB18030 reads as the same words.
TEST_F(PromptTemplateTest, ReadsAWordListInGb18030) {
  write_list("颜色", "\xBA\xEC\n\xC0\xB6\n");  // 红, 蓝
  EXPECT_EQ(expand_prompt_templates("__颜色__猫", dir_), (Prompts{"红猫", "蓝猫"}));
}

}  // namespace
}  // namespace marlowen
