// GoogleTest's main for a test binary that ctest runs whole as one test:
// when every test that ran was skipped, it exits with kSkipped, so that the
// ctest entry (SKIP_RETURN_CODE 77) shows as skipped instead of passed.
#include <gtest/gtest.h>

namespace {
constexpr int kSkipped = 77;
}

int main(int argc, char **argv) {
  testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  const testing::UnitTest &run = *testing::UnitTest::GetInstance();
  if (status == 0 && run.skipped_test_count() > 0 &&
      run.successful_test_count() == 0) {
    return kSkipped;
  }
  return status;
}
