#include "core/alerts.h"

#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/err.h>

#include <memory>
#include <string>
#include <vector>

#include "core/errlib.h"
#include "core/util_err.h"

namespace {

struct ListFree {
  void operator()(STACK_OF(OPENSSL_STRING) * list) const {
    sk_OPENSSL_STRING_pop_free(list, [](char *s) { OPENSSL_free(s); });
  }
};
using List = std::unique_ptr<STACK_OF(OPENSSL_STRING), ListFree>;

List list_of(std::initializer_list<const char *> items) {
  List list(sk_OPENSSL_STRING_new_null());
  for (const char *item : items)
    sk_OPENSSL_STRING_push(list.get(), OPENSSL_strdup(item));
  return list;
}

std::vector<std::string> items(const STACK_OF(OPENSSL_STRING) * list) {
  std::vector<std::string> out;
  for (int i = 0; i < sk_OPENSSL_STRING_num(list); ++i)
    out.emplace_back(sk_OPENSSL_STRING_value(list, i));
  return out;
}

struct Queued {
  unsigned long code;
  std::string data;
  bool operator==(const Queued &) const = default;
};

std::vector<Queued> queue() {
  std::vector<Queued> out;
  for (const kavo::err::Entry &e : kavo::err::snapshot())
    out.push_back({e.code, e.data});
  return out;
}

class AlertsTest : public ::testing::Test {
 protected:
  void SetUp() override { ERR_clear_error(); }
  void TearDown() override { ERR_clear_error(); }
};

TEST_F(AlertsTest, RecipientsStartWithRootWhenAsked) {
  EXPECT_EQ(prepareRecipients(0, 0, nullptr, nullptr), nullptr);
  List root(prepareRecipients(1, 0, nullptr, nullptr));
  ASSERT_TRUE(root);
  EXPECT_EQ(items(root.get()), std::vector<std::string>{"root"});
  // A name, even an empty one, makes a list whatever the flags say.
  List named(prepareRecipients(0, 0, "", nullptr));
  ASSERT_TRUE(named);
}

TEST_F(AlertsTest, RecipientsLeaveTheCallersQueueAsItWas) {
  UTILerr(UTIL_F_UTIL_STRDUP, UTIL_R_MALLOC_FAILURE);
  ERR_add_error_data(1, "kept");
  std::vector<Queued> before = queue();
  List list(prepareRecipients(1, 1, "ORG1", "ORG2"));
  ASSERT_TRUE(list);
  EXPECT_EQ(queue(), before);
}

TEST_F(AlertsTest, MoveListItemsEmptiesTheSource) {
  List from = list_of({"a@example.org", "b@example.org"});
  List to = list_of({"root"});
  ASSERT_EQ(moveListItems(from.get(), to.get()), 1);
  EXPECT_EQ(sk_OPENSSL_STRING_num(from.get()), 0);
  EXPECT_EQ(items(to.get()), (std::vector<std::string>{"root", "a@example.org",
                                                       "b@example.org"}));
  List empty(sk_OPENSSL_STRING_new_null());
  EXPECT_EQ(moveListItems(empty.get(), to.get()), 1);
  EXPECT_EQ(sk_OPENSSL_STRING_num(to.get()), 3);
}

TEST_F(AlertsTest, ClearLastErrorRemovesOnlyTheNewestEntry) {
  ERR_clear_last_error();
  EXPECT_EQ(ERR_peek_error(), 0ul);

  UTILerr(UTIL_F_UTIL_STRDUP, UTIL_R_MALLOC_FAILURE);
  ERR_add_error_data(1, "oldest");
  UTILerr(UTIL_F_UTIL_STRNDUP, UTIL_R_MALLOC_FAILURE);
  std::vector<Queued> two = queue();
  UTILerr(UTIL_F_UTIL_VSPRINTF, UTIL_R_INVALID_ARGUMENT);
  ERR_add_error_data(1, "newest");
  ERR_clear_last_error();
  EXPECT_EQ(queue(), two);
  EXPECT_STREQ(ERRLIB_oldestFunction(), "UTIL_strdup");
  ERR_clear_last_error();
  ERR_clear_last_error();
  EXPECT_EQ(ERR_peek_error(), 0ul);
}

}  // namespace
