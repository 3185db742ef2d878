// Defaults, backend names, option accessors, rip plans, command-line
// rendering and argument parsing.
#include "core.h"

#include <stdarg.h>
#include <string.h>

#include <string>

// Supplies the defaults, settles which option values take effect, and turns options into a rip
// plan and a plan into a quoted command line. tvn_cd_parse_args fills the options from an argument
// list and, when given a plan, passes them to tvn_cd_build_rip_plan; tvn_cd_plan_command_line
// renders the result. The naming and ripping code uses the same tvn_cd_effective_ functions, so a
// plan and a rip agree on format, correction and pattern. The asserts stop the build when a record
// changes size, because callers built with another layout would misread it.
static_assert(sizeof(void*) != 8 || sizeof(tvn_cd_options) == 112, "tvn_cd_options layout");
static_assert(sizeof(tvn_cd_track_info) == 528, "tvn_cd_track_info layout");
static_assert(sizeof(tvn_cd_disc_info) == 52916, "tvn_cd_disc_info layout");
static_assert(sizeof(tvn_cd_rip_plan) == 68292, "tvn_cd_rip_plan layout");
static_assert(sizeof(void*) != 8 || sizeof(tvn_cd_progress_info) == 24, "tvn_cd_progress_info layout");

namespace {

const char kDefaultPattern[] = "{album artist}/{album}/{track:02} - {title}";
const char kUsage[] =
    "--dest path [--drive D:] [--format wav|flac|mp3|ogg|m4a|aac] [--metadata cd-text/manual|manual|none] "
    "[--correction c2|secure|burst] [--album name] [--artist name] [--genre name] [--year yyyy] "
    "[--pattern pattern] [--verify|--no-verify] [--eject]";

#if defined(_WIN32)
const char kProgram[] = "discwright.dll";
#elif defined(__APPLE__)
const char kProgram[] = "libdiscwright.dylib";
#else
const char kProgram[] = "libdiscwright.so";
#endif

void addArg(tvn_cd_rip_plan* plan, const char* text)
{
    // A count outside 0 to TVN_CD_MAX_ARGS - 1 adds nothing, so the index below stays inside args.
    if (plan->arg_count < 0 || plan->arg_count >= TVN_CD_MAX_ARGS)
        return;
    tvn_cd_copy(plan->args[plan->arg_count], TVN_CD_ARG_SIZE, text);
    ++plan->arg_count;
}

// Quotes one argument so that the Windows argument rules read it back
// unchanged: backslashes are doubled only in front of a double quote (an
// inner one, escaped as \", or the closing one).
void appendQuoted(std::string& out, const char* text)
{
    out += '"';
    size_t backslashes = 0;
    for (const char* p = text; *p; ++p) {
        if (*p == '\\') {
            ++backslashes;
            continue;
        }
        if (*p == '"') {
            // One backslash before an inner quote becomes 1 * 2 + 1 = 3: the first two are read
            // back as one backslash, and the third escapes the quote.
            out.append(backslashes * 2 + 1, '\\');
        } else {
            out.append(backslashes, '\\');
        }
        backslashes = 0;
        out += *p;
    }
    out.append(backslashes * 2, '\\');
    out += '"';
}

bool isOneOf(const char* text, const char* const* names)
{
    // The list must end with a null pointer, which is what stops the loop.
    for (; *names; ++names) {
        if (strcmp(text, *names) == 0)
            return true;
    }
    return false;
}

} // namespace

// Copies at most size - 1 bytes and terminates the result; null text is copied as an empty string.
// memmove is used, so text may overlap out.
void tvn_cd_copy(char* out, size_t size, const char* text)
{
    if (!out || size == 0)
        return;
    if (!text)
        text = "";
    size_t n = strlen(text);
    if (n > size - 1)
        n = size - 1;
    memmove(out, text, n);
    out[n] = '\0';
}

// A null err or a zero size drops the message, so callers can pass on their own err unchecked.
// format follows printf rules, so text that is not a fixed format belongs behind "%s".
void tvn_cd_set_error(char* err, size_t err_size, const char* format, ...)
{
    if (!err || err_size == 0)
        return;
    va_list args;
    va_start(args, format);
    vsnprintf(err, err_size, format, args);
    va_end(args);
}

bool tvn_cd_empty(const char* text)
{
    return !text || !*text;
}

// An unknown name, or one in other case such as "FLAC", falls back to "wav". The other
// tvn_cd_effective_ functions return any text that is not empty as it stands. The result may point
// into the options and lasts only as long as that string.
const char* tvn_cd_effective_format(const tvn_cd_options* options)
{
    static const char* const formats[] = {"wav", "flac", "mp3", "ogg", "m4a", "aac", nullptr};
    if (options && options->format && isOneOf(options->format, formats))
        return options->format;
    return "wav";
}

const char* tvn_cd_effective_metadata(const tvn_cd_options* options)
{
    return options && !tvn_cd_empty(options->metadata) ? options->metadata : tvn_cd_default_metadata_provider();
}

const char* tvn_cd_effective_correction(const tvn_cd_options* options)
{
    return options && !tvn_cd_empty(options->correction) ? options->correction
                                                          : tvn_cd_default_error_correction();
}

const char* tvn_cd_effective_pattern(const tvn_cd_options* options)
{
    return options && !tvn_cd_empty(options->pattern) ? options->pattern : tvn_cd_default_naming_pattern();
}

const char* tvn_cd_format_extension(const char* format)
{
    static const char* const encoded[] = {"flac", "mp3", "ogg", "m4a", "aac", nullptr};
    // The extension equals the format name for each encoded format; null and unknown names give
    // "wav".
    return format && isOneOf(format, encoded) ? format : "wav";
}

bool tvn_cd_format_is_wav(const char* format)
{
    return tvn_cd_empty(format) || strcmp(format, "wav") == 0;
}

bool tvn_cd_metadata_enabled(const tvn_cd_options* options)
{
    // Only the exact text "none" turns metadata off; an unset option takes the default provider
    // and so leaves it on.
    return strcmp(tvn_cd_effective_metadata(options), "none") != 0;
}

extern "C" {

DISCWRIGHT_API const char* tvn_cd_default_naming_pattern(void)
{
    return kDefaultPattern;
}

DISCWRIGHT_API const char* tvn_cd_default_format(void)
{
    return "wav";
}

DISCWRIGHT_API const char* tvn_cd_default_error_correction(void)
{
    return "c2";
}

DISCWRIGHT_API const char* tvn_cd_default_metadata_provider(void)
{
    return "cd-text/manual";
}

DISCWRIGHT_API const char* tvn_cd_backend_name(int backend)
{
    switch (backend) {
    case TVN_CD_BACKEND_DISCWRIGHT:
        return "discwright";
    case TVN_CD_BACKEND_CUSTOM:
        return "custom";
    default:
        return "auto";
    }
}

// Only the exact name "custom" selects the custom backend. Other names, "auto" included, select
// discwright, and null gives 0.
DISCWRIGHT_API int tvn_cd_backend_from_name(const char* name)
{
    if (!name)
        return 0;
    return strcmp(name, "custom") == 0 ? TVN_CD_BACKEND_CUSTOM : TVN_CD_BACKEND_DISCWRIGHT;
}

DISCWRIGHT_API void tvn_cd_clear_plan(tvn_cd_rip_plan* plan)
{
    if (plan)
        memset(plan, 0, sizeof *plan);
}

// Returns 1 for an in-house plan, 2 for a custom command, and 0 when no plan can be made. An empty
// destination or custom command leaves its reason in the plan's description; err is not written.
// Null options or a null plan return 0 before anything is changed.
DISCWRIGHT_API int tvn_cd_build_rip_plan(const tvn_cd_options* options, tvn_cd_rip_plan* plan, char* err,
                                         size_t err_size)
{
    (void)err;
    (void)err_size;
    if (!options || !plan)
        return 0;
    // Clearing first removes the arguments of an earlier plan and leaves program empty, which
    // tvn_cd_plan_command_line relies on.
    tvn_cd_clear_plan(plan);
    if (tvn_cd_empty(options->dest)) {
        tvn_cd_copy(plan->description, sizeof plan->description, "destination is empty");
        return 0;
    }
    if (options->backend == TVN_CD_BACKEND_CUSTOM) {
        tvn_cd_copy(plan->backend, sizeof plan->backend, "custom");
        if (tvn_cd_empty(options->custom_command)) {
            tvn_cd_copy(plan->description, sizeof plan->description, "custom command is empty");
            return 0;
        }
        // The program stays empty here, so tvn_cd_plan_command_line returns this command text
        // itself.
        tvn_cd_copy(plan->description, sizeof plan->description, options->custom_command);
        return 2;
    }

    const char* format = tvn_cd_effective_format(options);
    const char* metadata = tvn_cd_effective_metadata(options);
    const char* correction = tvn_cd_effective_correction(options);
    const char* pattern = tvn_cd_effective_pattern(options);
    tvn_cd_copy(plan->backend, sizeof plan->backend, "discwright");
    tvn_cd_copy(plan->metadata, sizeof plan->metadata, metadata);
    tvn_cd_copy(plan->correction, sizeof plan->correction, correction);
    tvn_cd_copy(plan->pattern, sizeof plan->pattern, pattern);
    snprintf(plan->description, sizeof plan->description,
             "discwright in-house %s rip from %s to %s using %s correction and %s metadata", format,
             tvn_cd_empty(options->drive) ? "first cd drive" : options->drive, options->dest, correction,
             metadata);
    tvn_cd_copy(plan->program, sizeof plan->program, kProgram);
    addArg(plan, "--dest");
    addArg(plan, options->dest);
    addArg(plan, "--format");
    addArg(plan, format);
    addArg(plan, "--correction");
    addArg(plan, correction);
    addArg(plan, "--metadata");
    addArg(plan, metadata);
    if (!tvn_cd_empty(options->drive)) {
        addArg(plan, "--drive");
        addArg(plan, options->drive);
    }
    addArg(plan, "--pattern");
    addArg(plan, pattern);
    // Verification is on by default in tvn_cd_parse_args, so only switching it off is spelled out;
    // ejecting is the reverse.
    if (!options->verify)
        addArg(plan, "--no-verify");
    if (options->eject)
        addArg(plan, "--eject");
    return 1;
}

DISCWRIGHT_API int tvn_cd_plan_command_line(const tvn_cd_rip_plan* plan, char* out, size_t out_size)
{
    if (!plan || !out || out_size == 0)
        return 0;
    out[0] = '\0';
    // The record may come from anywhere: read its fixed fields only within
    // their bounds.
    char text[sizeof plan->description];
    // Without a program the plan holds a custom command, a failure reason or the usage text. It is
    // copied without quoting, and an empty description returns 0.
    if (plan->program[0] == '\0') {
        const size_t n = strnlen(plan->description, sizeof plan->description);
        memcpy(text, plan->description, n < sizeof text - 1 ? n : sizeof text - 1);
        text[n < sizeof text - 1 ? n : sizeof text - 1] = '\0';
        tvn_cd_copy(out, out_size, text);
        return text[0] ? 1 : 0;
    }
    std::string line;
    std::string field(plan->program, strnlen(plan->program, sizeof plan->program));
    appendQuoted(line, field.c_str());
    int count = plan->arg_count;
    if (count < 0)
        count = 0;
    if (count > TVN_CD_MAX_ARGS)
        count = TVN_CD_MAX_ARGS;
    for (int i = 0; i < count; ++i) {
        field.assign(plan->args[i], strnlen(plan->args[i], TVN_CD_ARG_SIZE));
        line += ' ';
        appendQuoted(line, field.c_str());
    }
    tvn_cd_copy(out, out_size, line.c_str());
    return 1;
}

// Returns 2 for a help request, otherwise the result of tvn_cd_build_rip_plan, or 1 when there is
// no plan to fill. The options keep pointers into argv and to static defaults, so the argument
// strings must outlive them.
DISCWRIGHT_API int tvn_cd_parse_args(int argc, char** argv, tvn_cd_options* options, tvn_cd_rip_plan* plan)
{
    if (!options)
        return 0;
    memset(options, 0, sizeof *options);
    options->backend = TVN_CD_BACKEND_DISCWRIGHT;
    options->format = "wav";
    options->metadata = tvn_cd_default_metadata_provider();
    options->correction = tvn_cd_default_error_correction();
    options->pattern = tvn_cd_default_naming_pattern();
    options->verify = 1;
    options->secure = 1;

    struct ValueOption {
        const char* name;
        // A pointer to member lets one loop fill whichever field the table row names, so a new
        // text option needs only a new row.
        const char* tvn_cd_options::*field;
    };
    static const ValueOption valueOptions[] = {
        {"--dest", &tvn_cd_options::dest},       {"--drive", &tvn_cd_options::drive},
        {"--format", &tvn_cd_options::format},   {"--metadata", &tvn_cd_options::metadata},
        {"--correction", &tvn_cd_options::correction}, {"--pattern", &tvn_cd_options::pattern},
        {"--album", &tvn_cd_options::album},     {"--artist", &tvn_cd_options::artist},
        {"--genre", &tvn_cd_options::genre},     {"--year", &tvn_cd_options::year},
    };

    // Starts at 1 because argv[0] is the program name.
    for (int i = 1; argv && i < argc; ++i) {
        const char* word = argv[i];
        if (!word)
            continue;
        if (strcmp(word, "--help") == 0 || strcmp(word, "-h") == 0) {
            if (plan) {
                tvn_cd_clear_plan(plan);
                tvn_cd_copy(plan->description, sizeof plan->description, kUsage);
            }
            // Help ends parsing at once: words before it have been applied and those after it are
            // not read.
            return 2;
        }
        if (strcmp(word, "--verify") == 0) {
            options->verify = 1;
            continue;
        }
        if (strcmp(word, "--no-verify") == 0) {
            options->verify = 0;
            continue;
        }
        if (strcmp(word, "--eject") == 0) {
            options->eject = 1;
            continue;
        }
        for (const ValueOption& option : valueOptions) {
            // A value option standing last has no value and is ignored, as unknown words are.
            // Whatever follows is taken as the value, so "--album --eject" names the album
            // "--eject" and does not eject. A repeated option keeps its last value.
            if (strcmp(word, option.name) == 0 && i + 1 < argc) {
                options->*option.field = argv[++i];
                break;
            }
        }
    }
    return plan ? tvn_cd_build_rip_plan(options, plan, nullptr, 0) : 1;
}

} // extern "C"
