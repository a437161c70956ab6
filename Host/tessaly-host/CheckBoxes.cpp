#include "CheckBoxes.h"

namespace host {

using tessaly::Int;

void setAll(tessaly::FileInformation& e, Int state) {
    e.state = state;
    for (const auto& c : e.childrens)
        if (c) setAll(*c, state);
}

Int settle(tessaly::FileInformation& e) {
    if (e.childrens.empty()) return e.state;
    bool all = true, none = true;
    for (const auto& c : e.childrens) {
        if (!c) continue;
        Int s = settle(*c);
        all = all && s == 1;
        none = none && s == 0;
    }
    e.state = all ? 1 : none ? 0 : -1;
    return e.state;
}

namespace {
void addTicked(const std::vector<std::shared_ptr<tessaly::FileInformation>>& entries, Ticked& t) {
    for (const auto& e : entries) {
        if (!e || e->state == 0) continue;
        if (!e->childrens.empty()) {
            addTicked(e->childrens, t);
        } else if (e->state == 1) {
            t.items += 1;
            t.bytes += e->size;
        }
    }
}
}  // namespace

Ticked ticked(const std::vector<std::shared_ptr<tessaly::CategoryInformation>>& tree) {
    Ticked t;
    for (const auto& c : tree)
        if (c) addTicked(c->childrens, t);
    return t;
}

void settle(tessaly::CategoryInformation& c) {
    bool all = !c.childrens.empty(), none = true;
    for (const auto& e : c.childrens) {
        if (!e) continue;
        Int s = settle(*e);
        all = all && s == 1;
        none = none && s == 0;
    }
    c.state = all ? 1 : none ? 0 : -1;
}

}  // namespace host
