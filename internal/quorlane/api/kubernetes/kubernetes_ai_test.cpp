// The model server's objects and their checks.
#include <gtest/gtest.h>

#include "internal/quorlane/api/kubernetes/kubernetes.h"
#include "internal/shared/testsupport/tempdir.h"

namespace vl::api {
namespace {

using json = nlohmann::json;

// Compares all three objects with the stored JSON. The request includes a GPU, so the golden
// Deployment covers the extended resource as well.
TEST(OllamaObjectsTest, MatchTheGoldenObjects) {
  auto got = ollamaObjects("ai", "llm", "llama3.2:1b", "2", "4Gi", 20, "nvidia.com/gpu", 1);
  ASSERT_TRUE(got) << got.error().Message();
  json want = json::parse(testsupport::Slurp(VL_KUBE_TESTDATA "/ollama_objects.json"));
  EXPECT_EQ(got->claim, want["claim"]) << got->claim.dump(2);
  EXPECT_EQ(got->service, want["service"]) << got->service.dump(2);
  EXPECT_EQ(got->deployment, want["deployment"]) << got->deployment.dump(2);
  // Without GPUs the resource lists hold CPU and memory only.
  auto plain = ollamaObjects("ai", "llm", "m", "500m", "1Gi", 5, "", 0);
  ASSERT_TRUE(plain);
  // Checks the limits only; ollamaObjects fills the requests from the same list.
  EXPECT_EQ(plain->deployment["spec"]["template"]["spec"]["containers"][0]["resources"]["limits"],
            json({{"cpu", "500m"}, {"memory", "1Gi"}}));
}

// Most cases break a single rule. "name first" breaks the name, model, storage and CPU and memory
// rules together, so its expected message proves that the names are checked before the rest. The
// accepted cases sit on the limits: a model of 1 + 119 = 120 characters with 5 GiB, and 1000 GiB
// for the other; one character or one GiB beyond is refused.
TEST(OllamaObjectsTest, ChecksInOrder) {
  struct Case {
    const char* what;
    std::string ns, name, model, cpu, memory;
    int64_t storage;
    std::string gpu;
    int64_t gpus;
    std::string want;  // empty: accepted
  } cases[] = {
      {"a model of 120", "ai", "llm", "m" + std::string(119, 'x'), "1", "1Gi", 5, "", 0, ""},
      {"model path and tag", "ai", "llm", "hf.co/org/m_1.gguf:Q4-K", "1", "1Gi", 1000, "", 0, ""},
      {"a model of 121", "ai", "llm", "m" + std::string(120, 'x'), "1", "1Gi", 5, "", 0,
       "invalid model name"},
      {"leading dash", "ai", "llm", "-m", "1", "1Gi", 5, "", 0, "invalid model name"},
      {"a space", "ai", "llm", "llama 3", "1", "1Gi", 5, "", 0, "invalid model name"},
      {"no model", "ai", "llm", "", "1", "1Gi", 5, "", 0, "invalid model name"},
      {"name first", "ai", "LLM", "-m", "", "", 0, "", 0,
       "name and namespace must be valid Kubernetes DNS labels"},
      {"4 GiB", "ai", "llm", "m", "1", "1Gi", 4, "", 0, "storage must be between 5 and 1000 GiB"},
      {"1001 GiB", "ai", "llm", "m", "1", "1Gi", 1001, "", 0,
       "storage must be between 5 and 1000 GiB"},
      {"negative", "ai", "llm", "m", "1", "1Gi", -5, "", 0,
       "storage must be between 5 and 1000 GiB"},
      {"no memory, after model and storage", "ai", "llm", "m", "1", "", 5, "", 0,
       "CPU and memory requests are required"},
      {"bad CPU", "ai", "llm", "m", "lots", "1Gi", 5, "", 0, "invalid CPU request"},
      {"9 GPUs", "ai", "llm", "m", "1", "1Gi", 5, "nvidia.com/gpu", 9,
       "GPU count must be between 0 and 8"},
      {"no GPU resource", "ai", "llm", "m", "1", "1Gi", 5, "", 1,
       "select an advertised GPU resource"},
  };
  for (const auto& c : cases) {
    auto got = ollamaObjects(c.ns, c.name, c.model, c.cpu, c.memory, c.storage, c.gpu, c.gpus);
    if (c.want.empty()) {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on a success.
      EXPECT_TRUE(got) << c.what << ": " << got.error().Message();
    } else {
      // An unexpected success has to end the test here, because the next line reads the error; the
      // remaining cases are then not run.
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error().Message(), c.want) << c.what;
    }
  }
}

}  // namespace
}  // namespace vl::api
