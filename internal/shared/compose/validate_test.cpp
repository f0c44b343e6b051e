/*
 * Checks the exact warnings and errors Validate gives for small Compose texts. The two table tests
 * read each text into a tree through the local validate helper and compare the resulting lists
 * whole, so wording, count and order all matter. The other two tests cover a dependency ring of
 * 20001 services and roots that are no mapping.
 */
#include <gtest/gtest.h>

#include "internal/shared/compose/compose.h"

namespace vl::compose {
namespace {

using Lines = std::vector<std::string>;

// A text that cannot be read fails the test through a non-fatal check; the empty Findings then let
// the caller's comparisons run on without a document to dereference.
Findings validate(const std::string& text) {
  auto doc = yaml::Read(text);
  EXPECT_TRUE(doc) << text;
  return doc ? Validate(doc->Root()) : Findings{};
}

TEST(Validate, WarningsInOrder) {
  struct Case {
    const char* name;
    // In the volume cases ${DIR:-/srv}/x:/data has to split at the colon after /x, not at the one
    // inside the braces. A lone /cache expects no warning, and a long-form bind source written as
    // site is reported as ./site.
    const char* text;
    // A hex escape takes in every hex digit that follows it, so in the expected texts the space
    // after \x94 must stay ahead of words such as bind.
    Lines warnings;
  } cases[] = {
      {"top-level keys sorted, extensions silent",
       "secrets: {}\nx-a: 1\nconfigs: {}\nservices:\n  web: {image: nginx}\n",
       {R"(top-level "configs", "secrets" not supported and will be ignored at deploy time)"}},
      {"build keys before the other warnings",
       "services:\n  web:\n    privileged: true\n    build: {ssh: x, context: ., cache_from: [a], "
       "x-b: 1}\n",
       {R"(service "web": build "cache_from", "ssh", "x-b" not supported and will be ignored)",
        R"(service "web": "privileged" not supported and will be ignored at deploy time)"}},
      {"missing image",
       "services:\n  a: {}\n  b: {image: '  '}\n  c: {build: .}\n  d: {image: x, x-y: 1}\n",
       {R"(service "a" has no image)", R"(service "b" has no image)"}},
      {"replicas and fixed ports",
       "services:\n  web:\n    image: x\n    scale: 3\n    ports: ['8080:80', '9000-9001:90']\n",
       {"service \"web\" runs 3 replicas but publishes fixed host port 8080 \xE2\x80\x94 only one "
        "replica can bind it"}},
      {"the later of scale and deploy.replicas wins",
       "services:\n  web:\n    image: x\n    deploy: {replicas: 2}\n    scale: 1\n    ports: "
       "['80:80']\n",
       {}},
      {"host ports shared across services",
       "services:\n  a: {image: x, ports: ['8080:80', '53:53/udp']}\n"
       "  b: {image: x, ports: ['127.0.0.1:8080:81', '8080:80/udp']}\n"
       "  c: {image: x, ports: [{target: 80, published: 53, protocol: udp}, '80', "
       "'127.0.0.1::80']}\n",
       {R"(host port 53/udp is published by more than one service (a, c))",
        R"(host port 8080/tcp is published by more than one service (a, b))"}},
      {"bind mounts and undeclared volumes",
       "services:\n  web:\n    image: x\n    volumes:\n      - ./data:/data\n      - /srv:/srv\n"
       "      - ~/x:/x\n      - ${DATA}:/data\n      - data:/data\n      - /cache\n"
       "      - {type: bind, source: site, target: /s}\n      - {type: volume, source: kept, "
       "target: /k}\n"
       "volumes:\n  kept: {}\n",
       {"service \"web\" mounts host path \"./data\" \xE2\x80\x94 bind mounts aren't supported, "
        "use "
        "a named volume",
        "service \"web\" mounts host path \"/srv\" \xE2\x80\x94 bind mounts aren't supported, use "
        "a "
        "named volume",
        "service \"web\" mounts host path \"~/x\" \xE2\x80\x94 bind mounts aren't supported, use a "
        "named volume",
        "service \"web\" mounts host path \"${DATA}\" \xE2\x80\x94 bind mounts aren't supported, "
        "use a named volume",
        R"(service "web" uses volume "data", which isn't declared under top-level volumes)",
        "service \"web\" mounts host path \"./site\" \xE2\x80\x94 bind mounts aren't supported, "
        "use a named volume"}},
      {"networks",
       "services:\n  a: {image: x, networks: [default, backend, front]}\n"
       "  b: {image: x, networks: {backend: {aliases: [b]}}}\nnetworks:\n  front: {}\n",
       {R"(service "a" uses network "backend", which isn't declared under top-level networks)",
        R"(service "b" uses network "backend", which isn't declared under top-level networks)"}},
      // The loader applies a merge key and refuses keys of no Compose file: neither is
      // "ignored at deploy time".
      {"merge keys and keys the loader refuses",
       "foo: 1\ninclude: [a.yaml]\nservices:\n  web:\n    <<: {restart: always}\n    image: x\n"
       "    pre_start: []\n    extends: base\n    cpu_count: 1\n",
       {R"(service "web": "cpu_count" not supported and will be ignored at deploy time)"}},
      {"no services mapping",
       "services: [a]\nsecrets: {}\n",
       {R"(top-level "secrets" not supported and will be ignored at deploy time)"}},
      {"a short volume's source is read past the colons of its variables",
       "services:\n  web:\n    image: x\n    volumes:\n      - ${DIR:-/srv}/x:/data\n"
       "      - ${A:-${B:-c:d}}:/b:ro\n      - $${HOME}:/h\n",
       {"service \"web\" mounts host path \"${DIR:-/srv}/x\" \xE2\x80\x94 bind mounts aren't "
        "supported, use a named volume",
        "service \"web\" mounts host path \"${A:-${B:-c:d}}\" \xE2\x80\x94 bind mounts aren't "
        "supported, use a named volume",
        "service \"web\" mounts host path \"$${HOME}\" \xE2\x80\x94 bind mounts aren't "
        "supported, use a named volume"}},
  };
  for (const auto& c : cases) {
    auto f = validate(c.text);
    EXPECT_EQ(f.warnings, c.warnings) << c.name;
    EXPECT_TRUE(f.errors.empty()) << c.name;
  }
}

// An undefined name is listed ahead of a cycle, and a service whose value is no mapping, as in db:
// nginx, counts as undefined. A cycle leaves out the way into it: x leads to a, a and b form the
// ring, and the message reads a -> b -> a. A service that names itself expects no cycle line.
TEST(Validate, DependencyErrors) {
  struct Case {
    const char* text;
    Lines errors;
  } cases[] = {
      {"services:\n  web: {image: x, depends_on: [db]}\n",
       {R"(service "web" depends on undefined service "db")"}},
      {"services:\n  web: {image: x, depends_on: {db: {condition: service_healthy}}}\n",
       {R"(service "web" depends on undefined service "db")"}},
      {"services:\n  db: nginx\n  web: {image: x, depends_on: [db]}\n",
       {R"(service "web" depends on undefined service "db")"}},
      {"services:\n  a: {image: x, depends_on: [b]}\n  b: {image: x, depends_on: [c]}\n"
       "  c: {image: x, depends_on: [a]}\n",
       {"dependency cycle: a -> b -> c -> a"}},
      {"services:\n  a: {image: x, depends_on: [a]}\n", {R"(service "a" depends on itself)"}},
      {"services:\n  x: {image: x, depends_on: [a]}\n  a: {image: x, depends_on: [b, zz]}\n"
       "  b: {image: x, depends_on: [a]}\n",
       {R"(service "a" depends on undefined service "zz")", "dependency cycle: a -> b -> a"}},
  };
  for (const auto& c : cases) EXPECT_EQ(validate(c.text).errors, c.errors) << c.text;
}

// The ring is long enough that a walk with one nested call per service would put its whole length
// on the stack.
TEST(Validate, LongDependencyChainDoesNotRecurse) {
  std::string text = "services:\n";
  // At i = 19999 the dependency is s20000, defined after the loop and pointing back to s0. With 7
  // nodes a service and 3 above them the text makes 140010 nodes, within the reader's default
  // bound of 400000.
  for (int i = 0; i < 20000; i++) {
    text +=
        "  s" + std::to_string(i) + ": {image: x, depends_on: [s" + std::to_string(i + 1) + "]}\n";
  }
  text += "  s20000: {image: x, depends_on: [s0]}\n";
  auto f = validate(text);
  // Ends the test on an empty list, since errors[0] is read next.
  ASSERT_EQ(f.errors.size(), 1u);
  EXPECT_TRUE(f.errors[0].starts_with("dependency cycle: s0 -> s1 -> "));
  EXPECT_TRUE(f.errors[0].ends_with("s20000 -> s0"));
}

// A null root is what Root() gives for an empty text, so it has to be accepted like a root of the
// wrong kind.
TEST(Validate, NonMappingRoots) {
  EXPECT_TRUE(Validate(nullptr).warnings.empty());
  auto f = validate("- a\n");
  EXPECT_TRUE(f.errors.empty());
  EXPECT_TRUE(f.warnings.empty());
}

}  // namespace
}  // namespace vl::compose
