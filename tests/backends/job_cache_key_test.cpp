/*
 * Checks how a job's cache key is picked from its prefix and prompt keys, and how that key then
 * leads to a server slot. Both tests build their jobs through the same case struct and helper. The
 * hash is also held to fixed values, because the expected slot numbers rest on it.
 */
#include <gtest/gtest.h>

#include "src/backends/fnv1a.hpp"
#include "src/backends/job_cache_key.hpp"
#include "src/backends/llama/llama_completion.hpp"

namespace zarn::backends {
namespace {

struct CacheKeyCase {
  std::optional<std::string> prefix, prompt;
  std::optional<std::string> key;
};

models::NodeJob job_with_cache_keys(const CacheKeyCase& c) {
  models::NodeJob job;
  job.prefix_cache_key = c.prefix;
  job.prompt_cache_key = c.prompt;
  return job;
}

TEST(JobCacheKey, TheCacheKeyIsThePrefixKeyElseThePromptKeyTrimmed) {
  const CacheKeyCase cases[] = {
      {"k1", "p1", "k1"},
      {"  ", "p1", std::nullopt},  // a blank prefix key is still the one used
      {std::nullopt, " p1\n", "p1"},
      {"\t", std::nullopt, std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(job_cache_key(job_with_cache_keys(c)), c.key) << c.prefix.value_or("-") << "/" << c.prompt.value_or("-");
  }
  // The published FNV-1a test vectors.
  EXPECT_EQ(fnv1a_64(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(fnv1a_64("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(fnv1a_64("foobar"), 0x85944171f73967e8ULL);
}

TEST(JobCacheKey, TheResidentServerSlotIsTheKeysHashModuloTheSlotCount) {
  // FNV-1a("a") = 0xaf63dc4c8601ec8c, FNV-1a("foobar") = 0x85944171f73967e8.
  const struct {
    // Only the two input keys are used here; the key member stays empty and the expectation sits
    // in identity.
    CacheKeyCase keys;
    std::uint16_t slot_count;
    std::optional<CacheIdentity> identity;
  } cases[] = {
      {{" a ", std::nullopt, {}}, 5, CacheIdentity{1, "a"}},
      {{std::nullopt, "a", {}}, 5, CacheIdentity{1, "a"}},
      {{"foobar", "a", {}}, 7, CacheIdentity{6, "foobar"}},
      {{"a", std::nullopt, {}}, 0, CacheIdentity{0, "a"}},  // no slots count as one
      {{"  ", "a", {}}, 5, std::nullopt},
      {{std::nullopt, std::nullopt, {}}, 5, std::nullopt},
  };
  // For "a" the hash leaves 1 modulo 5, and for "foobar" it leaves 6 modulo 7. The identity holds
  // the trimmed key, so " a " and "a" share a slot.
  for (const auto& c : cases) {
    EXPECT_EQ(cache_identity_for_job(job_with_cache_keys(c.keys), c.slot_count), c.identity)
        << c.keys.prefix.value_or("-") << "/" << c.keys.prompt.value_or("-") << " slots " << c.slot_count;
  }
}

}  // namespace
}  // namespace zarn::backends
