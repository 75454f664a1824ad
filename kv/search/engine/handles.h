// The engine objects behind the handles of the flat interface. Each belongs to one thread at a
// time, except Context (see context.h).
#pragma once

#include "kv/search/engine/fts/schema.h"

struct SchemaBuilder {
  fts::SchemaBuilder builder;
};

struct Schema {
  fts::Schema schema;
};

struct Document {
  fts::Document doc;
};

namespace search {
inline constexpr const char* kKeyField = "__key";
}  // namespace search
