/*
 * Supplies the built-in stack templates and the handler that lists the stored ones. At start-up
 * SeedCatalog passes the list from BuiltinStacks to the store, which reports how many entries it
 * created. HandleListStacks then answers from the store alone and never from the built-in list, so
 * an edit to a template here doesn't change a catalog that was seeded earlier. Viewers get the
 * same entries with the compose text and the default variables blanked.
 */
#include "internal/quorlane/api/fleet/catalog.h"

#include "internal/quorlane/api/core/records.h"
#include "internal/quorlane/api/fleet/fleet.h"
#include "internal/quorlane/auth/guard.h"
#include "internal/quorlane/store/store.h"

namespace vl::api {

// Built once on the first call, which C++ guards against concurrent callers, and kept until the
// program ends, so callers may hold on to the reference.
const std::vector<store::NewStack>& BuiltinStacks() {
  // A variable's name has to agree in three places: POSTGRES_DB appears as ${POSTGRES_DB} in the
  // compose text, as a key of DefaultEnv and as the Key of a parameter. The YAML is indented by
  // spaces inside the literals, so each line needs its own \n.
  static const std::vector<store::NewStack> stacks = {
      {.Name = "nginx-hello",
       .Description =
           "A minimal nginx web server. Good for confirming end-to-end deploys work before "
           "trying something heavier.",
       .Category = "web",
       .ComposeYAML = "services:\n"
                      "  web:\n"
                      "    image: nginx:alpine\n"
                      "    ports:\n"
                      "      - \"8899:80\"\n"
                      "    restart: unless-stopped\n"},
      {.Name = "postgres-db",
       .Description =
           "A standalone Postgres database with a persistent volume, for apps that need a real "
           "datastore.",
       .Category = "database",
       .ComposeYAML = "services:\n"
                      "  db:\n"
                      "    image: postgres:16-alpine\n"
                      "    environment:\n"
                      "      POSTGRES_PASSWORD: \"${POSTGRES_PASSWORD}\"\n"
                      "      POSTGRES_DB: \"${POSTGRES_DB}\"\n"
                      "    ports:\n"
                      "      - \"55433:5432\"\n"
                      "    volumes:\n"
                      "      - pgdata:/var/lib/postgresql/data\n"
                      "    restart: unless-stopped\n"
                      "volumes:\n"
                      "  pgdata:\n",
       .DefaultEnv = {{"POSTGRES_PASSWORD", ""}, {"POSTGRES_DB", "app"}},
       .Parameters =
           {{.Key = "POSTGRES_PASSWORD",
             .Label = "Database password",
             .Default = "",
             .Secret = true},
            {.Key = "POSTGRES_DB", .Label = "Database name", .Default = "app", .Secret = false}}},
      {.Name = "ollama",
       .Description =
           "Local LLM runtime. Pull and run open models (llama3, etc.) via its REST API on port "
           "11434. Models persist in a volume across redeploys.",
       .Category = "ai",
       .ComposeYAML = "services:\n"
                      "  ollama:\n"
                      "    image: ollama/ollama:latest\n"
                      "    ports:\n"
                      "      - \"11434:11434\"\n"
                      "    volumes:\n"
                      "      - ollama_data:/root/.ollama\n"
                      "    restart: unless-stopped\n"
                      "volumes:\n"
                      "  ollama_data:\n"},
      {.Name = "qdrant",
       .Description =
           "Vector database for embeddings and similarity search, exposing REST (6333) and gRPC "
           "(6334) APIs. Storage persists in a volume across redeploys.",
       .Category = "ai",
       .ComposeYAML = "services:\n"
                      "  qdrant:\n"
                      "    image: qdrant/qdrant:latest\n"
                      "    ports:\n"
                      "      - \"6333:6333\"\n"
                      "      - \"6334:6334\"\n"
                      "    volumes:\n"
                      "      - qdrant_data:/qdrant/storage\n"
                      "    restart: unless-stopped\n"
                      "volumes:\n"
                      "  qdrant_data:\n"},
  };
  return stacks;
}

Status SeedCatalog(const Context& ctx, const log::Logger& logger, store::Store& st) {
  // The store decides whether the catalog is empty. Checking here first would leave a gap in which
  // two starting servers could both seed.
  auto created = st.SeedStacks(ctx, BuiltinStacks());
  if (!created) return Fail(created.error());
  // Zero means that the catalog already had stacks, so an ordinary restart logs nothing.
  if (*created > 0) logger.Info("seeded catalog", {{"entries", *created}});
  return Ok();
}

// The handler keeps a reference to the store, which must outlive it, and its own copy of the
// logger.
Handler HandleListStacks(store::Store& st, log::Logger log) {
  return [&st, log](Request& r, Response& w) {
    auto stacks = st.ListStacks(r.ctx);
    // The cause goes to the log, while the client gets the general internal error.
    if (!stacks) {
      log.Error("failed to list stacks", {{"error", stacks.error()}});
      InternalError(w);
      return;
    }
    auto c = auth::ClaimsFromContext(r);
    bool viewer = c && c->Role == "viewer";
    // Starts as an array so that an empty catalog is sent as [] and not as null.
    OJson out = OJson::array();
    for (const auto& s : *stacks) {
      OJson j = ToJSON(s);
      // Both keys stay in the object, so viewers and admins receive the same shape. The name,
      // description and parameters are left as they are.
      if (viewer) {
        j["composeYaml"] = "";
        j["defaultEnv"] = nullptr;
      }
      out.push_back(std::move(j));
    }
    httpserver::WriteJSON(w, 200, out);
  };
}

}  // namespace vl::api
