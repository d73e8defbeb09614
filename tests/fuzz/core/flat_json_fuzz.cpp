// The lenient reader of web service replies: never throws, whatever the text.

#include "core/flat_json.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::silenceStreams();
    const std::string text = fuzz::text(data, size);
    FlatJson json;
    json.parse(text);
    for (const std::string& key : json.keysWithPrefix(""))
        (void)json.value(key);
    for (const std::string& token : tokenizeJson(text))
        (void)unquote(token);
    return 0;
}
