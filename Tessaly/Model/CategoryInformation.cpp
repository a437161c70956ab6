/*
 * Builds a category record and keeps a digest of its identifying fields beside it. The constructor
 * and setFinderID both go through updateHashValueString, which reads the fields as they stand at
 * that moment. Code that edits size, kind, urls or childrens must therefore assign finderID
 * afterwards to bring the digest up to date.
 */
#include "Tessaly/Model/CategoryInformation.h"

#include <utility>

#include "Tessaly/Extension/StringExtension.h"
#include "Tessaly/Model/FeatureInformation.h"
#include "Tessaly/Model/FileInformation.h"

namespace tessaly {

CategoryInformation::CategoryInformation(Int state, Int finderID, std::string title, Image icon,
                                         Int64 size, std::string description, Int kind,
                                         std::vector<URL> urls,
                                         std::vector<std::shared_ptr<FileInformation>> childrens,
                                         const std::shared_ptr<FeatureInformation>& featureInfo,
                                         std::any attachInfomation, Int levelInt,
                                         bool needRemoveCategory)
    : state(state),
      title(std::move(title)),
      icon(std::move(icon)),
      size(size),
      description(std::move(description)),
      kind(kind),
      urls(std::move(urls)),
      childrens(std::move(childrens)),
      attachInfomation(std::move(attachInfomation)),
      levelInt(levelInt),
      needRemoveCategory(needRemoveCategory),
      finderID_(finderID),
      featureInfo_(featureInfo) {
    updateHashValueString();
}

void CategoryInformation::setFinderID(Int value) {
    finderID_ = value;
    updateHashValueString();
}

// With finderID 3, kind 1, size 2048, two URLs u1 and u2 and five entries, the hashed text is
// "3:1:2048:[u1, u2]:5"; without URLs the brackets stay, as "[]".
void CategoryInformation::updateHashValueString() {
    std::string text = std::to_string(finderID_);
    text += ':';
    text += std::to_string(kind);
    text += ':';
    text += std::to_string(size);
    text += ":[";
    for (size_t i = 0; i < urls.size(); ++i) {
        if (i > 0) text += ", ";
        text += urls[i].absoluteString();
    }
    text += "]:";
    // Only the number of entries counts, so swapping one entry for another gives the same digest.
    text += std::to_string(childrens.size());
    hashValueString_ = MD5(text);
}

}  // namespace tessaly
