#pragma once
// The value a JSON reader is building, shared by the strict and the quick
// reader: where each value read goes. Not thread-safe; one per read.

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "json/strict.hpp"

namespace drive_core::json {

struct ValueTree {
  Value root;
  std::vector<Value*> open;  // the containers being read, innermost last
  std::string pending_key;   // an object's next member's key
  std::size_t pending_key_end = 0;

  // Places a finished or newly opened value into the innermost open
  // container (an object's under pending_key), or as the root; returns it.
  // A container's vectors do not grow while a child of it is open, so the
  // pointers in `open` stay valid.
  Value* place(Value v) {
    if (open.empty()) {
      root = std::move(v);
      return &root;
    }
    Value* parent = open.back();
    if (parent->kind == Value::Kind::Array) {
      parent->items.push_back(std::move(v));
      return &parent->items.back();
    }
    parent->members.push_back(Member{std::move(pending_key), pending_key_end, std::move(v)});
    return &parent->members.back().value;
  }
};

}  // namespace drive_core::json
