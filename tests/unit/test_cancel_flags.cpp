// The push cancellation flags stay bounded whatever keys callers name.

#include <gtest/gtest.h>

#include "erp/cancel_flags.h"

using namespace vemora;

TEST(CancelFlags, OnlyRaisedFlagsAreKeptAndAtMostTheLimit) {
  App app;
  setCancelled(app, "run-1", true);
  EXPECT_TRUE(isCancelled(app, "run-1"));
  setCancelled(app, "run-1", false);
  EXPECT_FALSE(isCancelled(app, "run-1"));
  EXPECT_TRUE(app.cancelByKey.empty());

  setCancelled(app, "run-1", true);
  for (size_t i = 0; i < 20000; ++i) setCancelled(app, "flood-" + std::to_string(i), true);
  EXPECT_EQ(app.cancelByKey.size(), kMaxCancelFlags);
  EXPECT_FALSE(isCancelled(app, "run-1"));  // raised longest ago
  EXPECT_TRUE(isCancelled(app, "flood-19999"));
  // Raising a flag again makes it the newest.
  setCancelled(app, "flood-18976", true);
  setCancelled(app, "one-more", true);
  EXPECT_TRUE(isCancelled(app, "flood-18976"));
  EXPECT_FALSE(isCancelled(app, "flood-18977"));
}
