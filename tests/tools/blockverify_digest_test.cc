// blockverify when OpenSSL offers no digests (a configuration that loads
// only the null provider): the name lookup still succeeds, every block's
// digest initialisation fails, and each block prints its messages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/image_builder.h"
#include "tests/support/process.h"

namespace partkit_test {
namespace {

TEST(BlockverifyDigest, NoProviderFailsEveryBlockWithItsMessages) {
  TempDir dir;
  const std::string config =
      "openssl_conf = openssl_init\n"
      "[openssl_init]\n"
      "providers = provider_sect\n"
      "[provider_sect]\n"
      "null = null_sect\n"
      "[null_sect]\n"
      "activate = 1\n";
  write_file(dir.file("null.cnf"), Bytes(config.begin(), config.end()));
  for (uint8_t algo : {1, 2}) {
    SCOPED_TRACE("algorithm " + std::to_string(algo));
    ImageSpec shape;
    shape.size = 3 * 65536;
    shape.hash_algo = algo;
    shape.hash_size = algo == 1 ? 32 : 64;
    write_file(dir.file("image"), build_image(shape));
    ProcessResult r = run_process({"/usr/bin/env",
                                   "OPENSSL_CONF=" + dir.file("null.cnf"),
                                   tool_path("blockverify"), dir.file("image")});
    std::string want;
    for (int i = 0; i < 3; i++) {
      want += "OpenSSL digest initialization for hash algorithm " +
              std::to_string(algo) +
              " in hash header returned an error, unable to continue.\n"
              "Unable to calculate hash data for the current block " +
              std::to_string(i) + ", internal error code: 5\n" + "Block " +
              std::to_string(i) + " failed to validate\n";
    }
    EXPECT_EQ(want, r.err);
    EXPECT_EQ("", r.out);
    EXPECT_EQ(1, r.status);
  }
}

}  // namespace
}  // namespace partkit_test
