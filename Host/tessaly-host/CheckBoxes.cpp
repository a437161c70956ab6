#include "CheckBoxes.h"

namespace host {

namespace {
void addTicked(const std::vector<std::shared_ptr<tessaly::FileInformation>>& entries, Ticked& t) {
    for (const auto& e : entries) {
        if (!e || checkState(*e) == CheckState::unchecked) continue;
        if (!e->childrens.empty()) {
            addTicked(e->childrens, t);
        } else if (checkState(*e) == CheckState::checked) {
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

}  // namespace host
