#include "quorvalen_npu_release/release_cli.h"

#include <array>
#include <cstddef>
#include <type_traits>
#include <utility>

#include "base/command_grammar.h"
#include "version/qv_version.h"

namespace qv {
namespace {

constexpr std::string_view DESCRIPTION =
    "Make and check the signed update offers of quorvalen-npu (the update signer's tool)";

// The pass phrase of an encrypted key, for automation; without it the terminal is asked.
constexpr GrammarOption PASSPHRASE_FILE = {
    .long_name = "passphrase-file",
    .value_name = "FILE",
    .help =
        "Read the key's pass phrase from the first line of FILE (readable by its owner only) "
        "instead of the terminal"};

constexpr GrammarOption KEYGEN_OPTIONS[] = {
    {.long_name = "out",
     .value_name = "FILE",
     .help = "Where to write the new private key (PKCS#8 PEM, mode 0600; never overwritten)",
     .required = true},
    {.long_name = "encrypt",
     .help = "Encrypt the key with a pass phrase (scrypt and AES-256), asked twice on the "
             "terminal"},
    PASSPHRASE_FILE,
};
constexpr GrammarOption PUBLIC_KEY_OPTIONS[] = {
    {.long_name = "key", .value_name = "FILE", .help = "The private key file", .required = true},
    PASSPHRASE_FILE,
};
constexpr GrammarOption SIGN_OPTIONS[] = {
    {.long_name = "key",
     .value_name = "FILE",
     .help = "The signer's private key file (PKCS#8 PEM, readable by its owner only)",
     .required = true},
    PASSPHRASE_FILE,
    {.long_name = "version",
     .value_name = "VERSION",
     .help = "Refuse unless BUILD says it is this version (the version offered)"},
    {.long_name = "url",
     .value_name = "URL",
     .help = "Where installed copies download BUILD",
     .required = true},
    {.long_name = "mandatory", .help = "Mark the offer mandatory"},
    {.long_name = "expect-public-key",
     .value_name = "HEX",
     .help = "Refuse unless the key's public key is HEX (the installed copies' key)"},
    {.long_name = "current",
     .value_name = "VERSION",
     .help = "Refuse unless the offered version is newer than this installed one"},
    {.long_name = "key-transition",
     .help = "Sign a BUILD that trusts another key than the signing one (a move to a new key)"},
    {.long_name = "out",
     .value_name = "FILE",
     .help = "Write the offer to FILE, whole or not at all, instead of standard output"},
};
constexpr GrammarPositional SIGN_POSITIONALS[] = {{"BUILD", "The build to offer"}};
constexpr GrammarOption VERIFY_OPTIONS[] = {
    {.long_name = "public-key",
     .value_name = "HEX",
     .help = "The signer's public key, as installed copies carry it (OTA_PUBLIC_KEY_HEX)",
     .required = true},
    {.long_name = "current",
     .value_name = "VERSION",
     .help = "Also require the offered version to be newer than this installed one"},
};
constexpr GrammarPositional VERIFY_POSITIONALS[] = {{"OFFER_JSON", "The offer, as sign printed it"},
                                                    {"BUILD", "The build it offers"}};
constexpr GrammarPositional INSPECT_POSITIONALS[] = {
    {"BUILD", "A build of the program, installed or not"}};

// The fields of a command from the grammar's reading of its line, one specialisation per
// variant. The required options and positionals are present.
template <typename Command>
ReleaseCommand make_command(const Grammar& grammar, const GrammarMatch& m);

template <>
ReleaseCommand make_command<ReleaseCommand::Keygen>(const Grammar& g, const GrammarMatch& m) {
  return {ReleaseCommand::Keygen{*m.option(g, "out"), m.flag(g, "encrypt"),
                                 m.option(g, "passphrase-file")}};
}
template <>
ReleaseCommand make_command<ReleaseCommand::PublicKey>(const Grammar& g, const GrammarMatch& m) {
  return {ReleaseCommand::PublicKey{*m.option(g, "key"), m.option(g, "passphrase-file")}};
}
template <>
ReleaseCommand make_command<ReleaseCommand::Sign>(const Grammar& g, const GrammarMatch& m) {
  return {ReleaseCommand::Sign{
      *m.option(g, "key"), m.option(g, "version"), *m.option(g, "url"), m.flag(g, "mandatory"),
      m.option(g, "expect-public-key"), m.option(g, "current"), m.flag(g, "key-transition"),
      m.positionals[0], m.option(g, "passphrase-file"), m.option(g, "out")}};
}
template <>
ReleaseCommand make_command<ReleaseCommand::Verify>(const Grammar& g, const GrammarMatch& m) {
  return {ReleaseCommand::Verify{*m.option(g, "public-key"), m.option(g, "current"),
                                 m.positionals[0], m.positionals[1]}};
}
template <>
ReleaseCommand make_command<ReleaseCommand::Inspect>(const Grammar&, const GrammarMatch& m) {
  return {ReleaseCommand::Inspect{m.positionals[0]}};
}

// The position of `Command` among the alternatives of ReleaseCommand::Variant.
template <typename Command, typename... Alternatives>
constexpr std::size_t index_among(std::variant<Alternatives...>*) {
  std::size_t index = 0;
  (void)((std::is_same_v<Command, Alternatives> ? false : (++index, true)) && ...);
  return index;
}

// One row of the command table: what the grammar matches and the help shows, which variant the
// row makes, and `make`, which makes it.
struct CommandRow {
  GrammarSubcommand subcommand;
  std::size_t variant_index;
  ReleaseCommand (*make)(const Grammar& grammar, const GrammarMatch& m);
};

template <typename Command>
constexpr CommandRow row(std::string_view name, std::string_view description,
                         std::span<const GrammarOption> options,
                         std::span<const GrammarPositional> positionals = {}) {
  return CommandRow{{name, description, options, positionals},
                    index_among<Command>(static_cast<ReleaseCommand::Variant*>(nullptr)),
                    make_command<Command>};
}

// The subcommands in the order in which the help lists them.
using C = ReleaseCommand;
constexpr std::array COMMANDS = {
    row<C::Keygen>("keygen",
                   "Make a new Ed25519 signing key and print its public key (for "
                   "OTA_PUBLIC_KEY_HEX)",
                   KEYGEN_OPTIONS),
    row<C::PublicKey>("public-key", "Print the public key of a private key file",
                      PUBLIC_KEY_OPTIONS),
    row<C::Sign>("sign", "Print the signed update offer of a build as one JSON object",
                 SIGN_OPTIONS, SIGN_POSITIONALS),
    row<C::Verify>("verify", "Check an offer and its build exactly as installed copies will",
                   VERIFY_OPTIONS, VERIFY_POSITIONALS),
    row<C::Inspect>("inspect",
                    "Print what a build says it is: product, platform, version and trusted key", {},
                    INSPECT_POSITIONALS),
};

// Row i makes variant i, so that the help lists the commands in the variant's order.
template <std::size_t... I>
constexpr bool table_matches_variant(std::index_sequence<I...>) {
  return ((COMMANDS[I].variant_index == I) && ...);
}
static_assert(COMMANDS.size() == std::variant_size_v<ReleaseCommand::Variant>,
              "one command-table row per ReleaseCommand variant");
static_assert(table_matches_variant(std::make_index_sequence<COMMANDS.size()>()),
              "the command table is in the order of ReleaseCommand::Variant");

template <std::size_t... I>
constexpr std::array<GrammarSubcommand, sizeof...(I)> grammar_subcommands(
    std::index_sequence<I...>) {
  return {COMMANDS[I].subcommand...};
}
constexpr std::array SUBCOMMANDS = grammar_subcommands(std::make_index_sequence<COMMANDS.size()>());
constexpr Grammar GRAMMAR{DESCRIPTION, SUBCOMMANDS, true, QV_VERSION_TEXT};

}  // namespace

ReleaseParseOutcome parse_release_command_line(std::string_view program_name,
                                               std::span<const std::string> args) {
  GrammarOutcome outcome = parse_with_grammar(GRAMMAR, program_name, args);
  if (outcome.kind != ParseKind::Run) return {outcome.kind, std::nullopt, std::move(outcome.text)};
  // A subcommand is required, so a run always has one; its required options and positionals
  // are present.
  const GrammarMatch& match = *outcome.match;
  return {ParseKind::Run, COMMANDS[match.subcommand].make(GRAMMAR, match), {}};
}

}  // namespace qv
