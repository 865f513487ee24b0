// An owner of a json-c object, so that every path out of a function drops the
// reference it took.
#pragma once

#include <json-c/json.h>

#include <memory>

struct JsonPut {
    void operator()(json_object *object) const { json_object_put(object); }
};
using UniqueJson = std::unique_ptr<json_object, JsonPut>;
