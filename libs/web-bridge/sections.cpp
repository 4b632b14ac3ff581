// Writing report sections into the titled fields of the practice system's page.
#include "core/base/try.h"
#include "web-bridge/server.h"

namespace tavorin::bridge {

// Finds the one writable page field whose normalized label equals the normalized title, then fills
// it by id. The same pin goes to the listing and the fill.
std::expected<FillResult, BridgeError> BridgeServer::write_block_text(
    const WriteKey& key, const std::string& title, const std::string& text, FillMode mode,
    const std::optional<std::string>& page) {
    // The field's id is the listing browser's: the fill goes there or nowhere.
    Pin pin;
    std::vector<WebField> fields = TRY(list_fields(false, FieldScope::Page, &pin));
    std::string label = normalize_label(title);
    bool matched = false;
    const WebField* writable = nullptr;
    std::size_t writable_count = 0;
    // A blank title would otherwise match the fields that have no label.
    if (!label.empty()) {
        for (const WebField& field : fields) {
            if (normalize_label(field.label) != label) {
                continue;
            }
            // Noted before the writable test, so a title found only on locked fields gives
            // "not-writable" rather than "not-found".
            matched = true;
            if (!field.disabled && !field.read_only) {
                writable = &field;
                ++writable_count;
            }
        }
    }
    if (writable_count == 0) {
        return std::unexpected(BridgeError::rejected(matched ? "not-writable" : "not-found"));
    }
    // Locked matches do not count: one locked and one writable field go ahead, two writable ones
    // are refused before anything is filled.
    if (writable_count > 1) {
        return std::unexpected(BridgeError::rejected("ambiguous"));
    }
    std::vector<FillResult> results =
        TRY(fill_fields(key, {FieldFill{writable->id, text, mode}}, FieldScope::Page, page, &pin));
    // back() on an empty vector is undefined, so an empty answer becomes an error first.
    if (results.empty()) {
        return std::unexpected(BridgeError::protocol("no result"));
    }
    return std::move(results.back());
}

// Returns one entry per section, in the order given. A failure is recorded in its entry and the
// loop goes on to the next section.
std::vector<SectionWrite> BridgeServer::write_sections(const WriteKey& key,
                                                       const std::vector<AxenitaSection>& sections,
                                                       const std::optional<std::string>& page) {
    std::vector<SectionWrite> writes;
    writes.reserve(sections.size());
    for (const AxenitaSection& section : sections) {
        SectionWrite& write = writes.emplace_back(SectionWrite{section.title, std::nullopt, false, false});
        auto block = add_block(key, section.title, page);
        if (!block) {
            write.error = block.error().display();
            continue;
        }
        if (!block->ok) {
            write.error = block->error.value_or("not-added");
            continue;
        }
        // Set before the fill, so an entry can say added and still carry an error when the text
        // did not get in.
        write.added = block->added;
        auto fill = write_block_text(key, section.title, section.text, FillMode::Replace, page);
        if (!fill) {
            write.error = fill.error().display();
            continue;
        }
        write.verified = fill->ok && fill->verified;
        // The browser's own error wins over the generic "not-verified", and is kept even if the
        // fill was verified.
        if (fill->error) {
            write.error = fill->error;
        } else if (!write.verified) {
            write.error = "not-verified";
        }
    }
    return writes;
}

}  // namespace tavorin::bridge
