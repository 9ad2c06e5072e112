#include "spec_check.h"

#include "archive.h"
#include "error.h"
#include "format/limits.h"
#include "format/placeholders.h"
#include "text.h"

#include <algorithm>

namespace {

std::u16string upperAscii(std::u16string text) {
    for (char16_t& unit : text)
        if (unit >= u'a' && unit <= u'z')
            unit = static_cast<char16_t>(unit - u'a' + u'A');
    return text;
}

// The length that a placeholder adds at least: the build constants are known now.
const std::u16string& knownValue(const std::u16string& name, const BuildStrings& strings) {
    static const std::u16string none;
    if (name == u"COMPANY")
        return strings.company;
    if (name == u"PRODUCT")
        return strings.product;
    if (name == u"VERSION" || name == u"FILE_VERSION" || name == u"PRODUCT_VERSION")
        return strings.version;
    // Its digits are known once the archive is written; that it is digits, and how many, now.
    static const std::u16string archiveId(ARCHIVE_ID_DIGITS, u'0');
    if (name == u"ARCHIVE_ID")
        return archiveId;
    return none;
}

bool isSeparator(char16_t unit) {
    return unit == u'/' || unit == u'\\';
}

// Components of the spec as far as the packer can know them: a run-time value makes its component
// one that cannot be "." or "..". Both targets' separators count, so a spec means the same on both.
class Components {
  public:
    explicit Components(const std::string& shown) : shown_(shown) {}
    void text(char16_t unit) {
        if (isSeparator(unit)) {
            end();
        } else {
            current_ += unit;
        }
    }
    void runTimeValue() { opaque_ = true; }
    void end() {
        if (!opaque_ && (current_ == u"." || current_ == u".."))
            throw InputError("--spec " + shown_ + " holds a " + quoteName(toUtf8(current_)) +
                             " component: the per-run folder must lie where the spec names it");
        current_.clear();
        opaque_ = false;
    }

  private:
    std::string shown_;
    std::u16string current_;
    bool opaque_ = false;
};

} // namespace

void checkSpec(const BuildStrings& strings, bool cache) {
    const std::u16string& spec = strings.spec;
    std::string shown = quoteName(toUtf8(spec));
    if (spec.empty())
        throw InputError("--spec is empty: the launcher needs a folder to unpack into");
    std::u16string perRun; // the first value made anew by each run, as written
    bool archiveId = false;
    size_t length = 0;
    Components components(shown);
    SpecToken token;
    for (const char16_t* cursor = spec.c_str(); nextSpecToken(&cursor, &token);) {
        std::u16string name(token.start, token.length);
        if (token.kind == SPEC_RESTARTED) {
            warn("in --spec " + shown + ", the text " + quoteName(toUtf8(u"{" + name)) +
                 " is dropped: a '{' starts the placeholder afresh");
        } else if (token.kind == SPEC_UNFINISHED) {
            warn("in --spec " + shown + ", the unfinished placeholder " + quoteName(toUtf8(u"{" + name)) +
                 " is dropped");
        } else if (token.kind == SPEC_PLACEHOLDER) {
            std::u16string key = upperAscii(name);
            if (key.empty())
                throw InputError("--spec " + shown + " holds an empty placeholder {}");
            const PlaceholderName* placeholder = findPlaceholder(key.c_str());
            if (placeholder == nullptr)
                throw InputError("--spec " + shown + " holds the unknown placeholder " +
                                 quoteName(toUtf8(u"{" + name + u"}")));
            if (placeholder->perRun && perRun.empty())
                perRun = u"{" + name + u"}";
            archiveId = archiveId || placeholder->placeholder == PLACEHOLDER_ARCHIVE_ID;
            const std::u16string& value = knownValue(key, strings);
            length += value.size();
            if (placeholder->path)
                components.end();
            if (placeholder->perRun || placeholder->path)
                components.runTimeValue();
            for (char16_t valueUnit : value)
                components.text(valueUnit);
        } else if (token.kind == SPEC_STRAY_CLOSE) {
            // The launcher would take it as literal text; here it is far likelier a typing slip.
            throw InputError("--spec " + shown + " holds a '}' outside a placeholder");
        } else {
            length += token.length;
            for (char16_t unit : name)
                components.text(unit);
        }
    }
    components.end();
    if (length >= PATH_CAPACITY)
        throw InputError("--spec " + shown + " is longer than the launcher's paths of " +
                         std::to_string(PATH_CAPACITY - 1) + " units");
    if (cache) {
        // Every run of the launcher finds the folder that an earlier run left.
        if (!perRun.empty())
            throw InputError("--spec " + shown + " holds " + toUtf8(perRun) +
                             ", which differs in every run: with --cache, no run would find the folder "
                             "an earlier one kept; remove it");
        // Another archive (a new build of the same product) must not take the old one's files.
        if (!archiveId)
            throw InputError("--spec " + shown +
                             " holds no {ARCHIVE_ID}: with --cache, another build of the application "
                             "would run the files this one kept; add {ARCHIVE_ID}");
        return;
    }
    if (perRun.empty())
        throw InputError(
            "--spec " + shown +
            " holds none of {PID}, {TIME}, {TIME_US}, {RANDOM}: two runs would share one folder");
}
