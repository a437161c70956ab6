// The property-list calls, resolved from libplist at the first one.
#include <plist/plist.h>

#include "Platform/System/SharedLibrary.h"

namespace {
// constinit rules out a run-time constructor, so a call made while other files' statics are still
// being built already finds this object ready.
constinit platform::SharedLibrary plistLibrary("libplist-2.0.so.3");
}  // namespace

// The functions below define the names plist.h declares, so callers compile against the usual
// header and reach libplist through these bodies. In those that return a value the macro is the
// whole body, so the return comes from its expansion.
#define PLIST_FORWARD(name, ...) PLATFORM_FORWARD(plistLibrary, name, __VA_ARGS__)

void plist_from_memory(const char* data, uint32_t length, plist_t* plist) {
    PLIST_FORWARD(plist_from_memory, data, length, plist);
}
void plist_from_bin(const char* data, uint32_t length, plist_t* plist) {
    PLIST_FORWARD(plist_from_bin, data, length, plist);
}
// The buffer left in *data belongs to the caller, who gives it back through plist_to_bin_free.
void plist_to_bin(plist_t plist, char** data, uint32_t* length) {
    PLIST_FORWARD(plist_to_bin, plist, data, length);
}
void plist_to_bin_free(char* data) {
    PLIST_FORWARD(plist_to_bin_free, data);
}
// Paired with plist_to_xml_free in the same way.
void plist_to_xml(plist_t plist, char** data, uint32_t* length) {
    PLIST_FORWARD(plist_to_xml, plist, data, length);
}
void plist_to_xml_free(char* data) {
    PLIST_FORWARD(plist_to_xml_free, data);
}
// Frees the node with everything below it, so a child already put into a container must not be
// freed separately.
void plist_free(plist_t plist) {
    PLIST_FORWARD(plist_free, plist);
}
// A deep copy: the result shares nothing with the node and needs its own plist_free.
plist_t plist_copy(plist_t node) {
    PLIST_FORWARD(plist_copy, node);
}
plist_type plist_get_node_type(plist_t node) {
    PLIST_FORWARD(plist_get_node_type, node);
}
// The plist_get_*_val calls leave *value as it was when the node is of another type, so set it
// beforehand or check the type first.
void plist_get_bool_val(plist_t node, uint8_t* value) {
    PLIST_FORWARD(plist_get_bool_val, node, value);
}
void plist_get_uint_val(plist_t node, uint64_t* value) {
    PLIST_FORWARD(plist_get_uint_val, node, value);
}
void plist_get_uid_val(plist_t node, uint64_t* value) {
    PLIST_FORWARD(plist_get_uid_val, node, value);
}
void plist_get_real_val(plist_t node, double* value) {
    PLIST_FORWARD(plist_get_real_val, node, value);
}
void plist_get_date_val(plist_t node, int32_t* seconds, int32_t* microseconds) {
    PLIST_FORWARD(plist_get_date_val, node, seconds, microseconds);
}
// Points into the node itself: do not free it, and do not use it after the node is changed or
// freed.
const char* plist_get_string_ptr(plist_t node, uint64_t* length) {
    PLIST_FORWARD(plist_get_string_ptr, node, length);
}
const char* plist_get_data_ptr(plist_t node, uint64_t* length) {
    PLIST_FORWARD(plist_get_data_ptr, node, length);
}
// No arguments follow the name here, so __VA_ARGS__ is empty and PLATFORM_FORWARD gets an empty
// last argument.
plist_t plist_new_dict(void) {
    PLIST_FORWARD(plist_new_dict);
}
plist_t plist_new_array(void) {
    PLIST_FORWARD(plist_new_array);
}
plist_t plist_new_bool(uint8_t value) {
    PLIST_FORWARD(plist_new_bool, value);
}
plist_t plist_new_uint(uint64_t value) {
    PLIST_FORWARD(plist_new_uint, value);
}
plist_t plist_new_uid(uint64_t value) {
    PLIST_FORWARD(plist_new_uid, value);
}
plist_t plist_new_real(double value) {
    PLIST_FORWARD(plist_new_real, value);
}
plist_t plist_new_string(const char* value) {
    PLIST_FORWARD(plist_new_string, value);
}
plist_t plist_new_data(const char* value, uint64_t length) {
    PLIST_FORWARD(plist_new_data, value, length);
}
// The dictionary takes over the item, and an item already under that key is freed.
void plist_dict_set_item(plist_t node, const char* key, plist_t item) {
    PLIST_FORWARD(plist_dict_set_item, node, key, item);
}
// The iterator is allocated for the caller, who releases it with free().
void plist_dict_new_iter(plist_t node, plist_dict_iter* iter) {
    PLIST_FORWARD(plist_dict_new_iter, node, iter);
}
// *key is a copy the caller must free, while *value still belongs to the dictionary; a null *value
// marks the end.
void plist_dict_next_item(plist_t node, plist_dict_iter iter, char** key, plist_t* value) {
    PLIST_FORWARD(plist_dict_next_item, node, iter, key, value);
}
// Ownership of the item passes to the array.
void plist_array_append_item(plist_t node, plist_t item) {
    PLIST_FORWARD(plist_array_append_item, node, item);
}
void plist_array_new_iter(plist_t node, plist_array_iter* iter) {
    PLIST_FORWARD(plist_array_new_iter, node, iter);
}
void plist_array_next_item(plist_t node, plist_array_iter iter, plist_t* item) {
    PLIST_FORWARD(plist_array_next_item, node, iter, item);
}

#undef PLIST_FORWARD
