// ErrorBase's message area and string_sprintf's results. The calls that
// string_sprintf must refuse to compile are in string_sprintf_calls.cc.
#include <string>

#include <gtest/gtest.h>

#include <vantix/error_base.h>

namespace vantix {
namespace {

TEST(ErrorBase, NewHolderHasEmptyNonNullMessage) {
  ErrorBase holder;
  ASSERT_NE(holder.getErr(), nullptr);
  EXPECT_STREQ(holder.getErr(), "");
}

TEST(ErrorBase, SetErrKeepsAtMost1022CharactersAndReturnsFullLength) {
  struct Case {
    size_t length;
    size_t kept;
  } cases[] = {{0, 0}, {1, 1}, {1021, 1021}, {1022, 1022}, {1023, 1022}, {1500, 1022}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    ErrorBase holder;
    const std::string text(c.length, 'x');
    EXPECT_EQ(holder.setErr("%s", text.c_str()), static_cast<int>(c.length));
    EXPECT_EQ(std::string(holder.getErr()), text.substr(0, c.kept));
    // The area's last two bytes are terminators whatever the length.
    EXPECT_EQ(holder.getErr()[1022], '\0');
    EXPECT_EQ(holder.getErr()[1023], '\0');
  }
}

TEST(ErrorBase, SecondMessageReplacesTheFirstCompletely) {
  ErrorBase holder;
  holder.setErr("fork error:%d:%s", 11, "Resource temporarily unavailable");
  EXPECT_STREQ(holder.getErr(), "fork error:11:Resource temporarily unavailable");
  holder.setErr("%s", "ab");
  EXPECT_STREQ(holder.getErr(), "ab");
}

TEST(ErrorBase, MessageSurvivesThroughBasePointerAndGetErrIsTheAreaItself) {
  struct Derived : ErrorBase {
    std::string payload = "owned";
  };
  ErrorBase* base = new Derived;
  char* area = base->getErr();
  base->setErr("%d", 42);
  EXPECT_EQ(area, base->getErr());
  EXPECT_STREQ(area, "42");
  delete base;  // virtual destructor: the derived string is released (ASan/valgrind)
}

TEST(StringSprintf, FormatsToExactLength) {
  struct Case {
    std::string got;
    std::string want;
  } cases[] = {
      {string_sprintf("%s", ""), ""},
      {string_sprintf("execute cmd failed: [%d],%s", 3, ""), "execute cmd failed: [3],"},
      {string_sprintf("open cmd %s failed: %s\n", "ls", "fork error:11:x"),
       "open cmd ls failed: fork error:11:x\n"},
      {string_sprintf("a%cb", 0), "a"},  // a NUL from the format ends the text
      {string_sprintf("%c", 0), ""},
      {string_sprintf("%05d|%-3s|%x", 42, "z", 255u), "00042|z  |ff"},
      {string_sprintf("%s", std::string(5000, 'q').c_str()), std::string(5000, 'q')},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.got, c.want);
    EXPECT_EQ(c.got.size(), c.want.size());
  }
}

TEST(StringSprintfDeathTest, UnrenderableFormatStopsOnTheAssertion) {
  // A wide character that the C locale cannot encode makes snprintf fail.
  EXPECT_DEATH((void)string_sprintf("%lc", 0x4e2d), "length >= 0");
}

}  // namespace
}  // namespace vantix
