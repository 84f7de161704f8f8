// The push cancellation flags stay bounded whatever keys callers name.

#include <gtest/gtest.h>

#include "erp/cancel_flags.h"

using namespace vemora;

TEST(CancelFlags, OnlyRaisedFlagsAreKeptAndAtMostTheLimit) {
  PushCancelFlags flags;
  setCancelled(flags, "run-1", true);
  EXPECT_TRUE(isCancelled(flags, "run-1"));
  setCancelled(flags, "run-1", false);
  EXPECT_FALSE(isCancelled(flags, "run-1"));
  EXPECT_TRUE(flags.raisedAt.empty());

  setCancelled(flags, "run-1", true);
  for (size_t i = 0; i < 20000; ++i) setCancelled(flags, "flood-" + std::to_string(i), true);
  EXPECT_EQ(flags.raisedAt.size(), kMaxCancelFlags);
  EXPECT_FALSE(isCancelled(flags, "run-1"));  // raised longest ago
  EXPECT_TRUE(isCancelled(flags, "flood-19999"));
  // Raising a flag again makes it the newest.
  setCancelled(flags, "flood-18976", true);
  setCancelled(flags, "one-more", true);
  EXPECT_TRUE(isCancelled(flags, "flood-18976"));
  EXPECT_FALSE(isCancelled(flags, "flood-18977"));
}
