#include "user_name.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnel {
namespace {

TEST(UserNameTest, AcceptsOrdinaryNames) {
  const std::string names[] = {"alice", "bob.smith", "user-1", "Ünal", "postmaster",
                               "Badmail2", std::string(kMaxUserNameLength, 'a')};
  for (const std::string& name : names) {
    EXPECT_TRUE(IsValidUserName(name)) << name;
  }
}

TEST(UserNameTest, RefusesNamesThatAreNotOneFolderOrOneLine) {
  const std::string names[] = {
       std::string(), std::string("."), std::string(".."), std::string("a/b"),
        std::string("../x"), std::string("a\\b"), std::string("a:b"), std::string("a\tb"),
        std::string("a\rb"), std::string("a\nb"), std::string("a\x7f"),
        std::string("a\0b", 3), std::string("Badmail"), std::string("BADMAIL"),
        std::string("badMail"), std::string(kMaxUserNameLength + 1, 'a')};
  for (const std::string& name : names) {
    EXPECT_FALSE(IsValidUserName(name)) << name;
  }
}

}  // namespace
}  // namespace tarnel
