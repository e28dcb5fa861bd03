#include "quorvalen_npu_release/release_cli.h"

#include "base/command_grammar.h"

namespace qv {
namespace {

constexpr std::string_view DESCRIPTION =
    "Make and check the signed update offers of quorvalen-npu (the update signer's tool)";

const GrammarOption KEYGEN_OPTIONS[] = {
    {.long_name = "out",
     .value_name = "FILE",
     .help = "Where to write the new private key (PKCS#8 PEM, mode 0600; never overwritten)",
     .required = true},
};
const GrammarOption PUBLIC_KEY_OPTIONS[] = {
    {.long_name = "key", .value_name = "FILE", .help = "The private key file", .required = true},
};
const GrammarOption SIGN_OPTIONS[] = {
    {.long_name = "key",
     .value_name = "FILE",
     .help = "The signer's private key file (PKCS#8 PEM, readable by its owner only)",
     .required = true},
    {.long_name = "version", .value_name = "VERSION", .help = "The offered version",
     .required = true},
    {.long_name = "url", .value_name = "URL", .help = "Where installed copies download BUILD",
     .required = true},
    {.long_name = "mandatory", .help = "Mark the offer mandatory"},
    {.long_name = "expect-public-key",
     .value_name = "HEX",
     .help = "Refuse unless the key's public key is HEX (the installed copies' key)"},
    {.long_name = "current",
     .value_name = "VERSION",
     .help = "Refuse unless the offered version is newer than this installed one"},
    {.long_name = "any-file", .help = "Accept a BUILD that is not an x86-64 executable"},
};
const GrammarPositional SIGN_POSITIONALS[] = {{"BUILD", "The build to offer"}};
const GrammarOption VERIFY_OPTIONS[] = {
    {.long_name = "public-key",
     .value_name = "HEX",
     .help = "The signer's public key, as installed copies carry it (OTA_PUBLIC_KEY_HEX)",
     .required = true},
    {.long_name = "current",
     .value_name = "VERSION",
     .help = "Also require the offered version to be newer than this installed one"},
};
const GrammarPositional VERIFY_POSITIONALS[] = {{"OFFER_JSON", "The offer, as sign printed it"},
                                                {"BUILD", "The build it offers"}};

const GrammarSubcommand SUBCOMMANDS[] = {
    {"keygen", "Make a new Ed25519 signing key and print its public key (for OTA_PUBLIC_KEY_HEX)",
     KEYGEN_OPTIONS, {}},
    {"public-key", "Print the public key of a private key file", PUBLIC_KEY_OPTIONS, {}},
    {"sign", "Print the signed update offer of a build as one JSON object", SIGN_OPTIONS,
     SIGN_POSITIONALS},
    {"verify", "Check an offer and its build exactly as installed copies will", VERIFY_OPTIONS,
     VERIFY_POSITIONALS},
};
const Grammar GRAMMAR{DESCRIPTION, SUBCOMMANDS, true};

// The command of a matched line; the rows of SUBCOMMANDS are in the order of
// ReleaseCommand::Variant.
ReleaseCommand command_of(const GrammarMatch& m) {
  auto text = [&](std::string_view name) { return m.option(GRAMMAR, name); };
  switch (m.subcommand) {
    case 0:
      return {ReleaseCommand::Keygen{*text("out")}};
    case 1:
      return {ReleaseCommand::PublicKey{*text("key")}};
    case 2:
      return {ReleaseCommand::Sign{*text("key"), *text("version"), *text("url"),
                                   m.flag(GRAMMAR, "mandatory"), text("expect-public-key"),
                                   text("current"), m.flag(GRAMMAR, "any-file"),
                                   m.positionals[0]}};
    default:
      return {ReleaseCommand::Verify{*text("public-key"), text("current"), m.positionals[0],
                                     m.positionals[1]}};
  }
}

}  // namespace

ReleaseParseOutcome parse_release_command_line(std::string_view program_name,
                                               std::span<const std::string> args) {
  GrammarOutcome outcome = parse_with_grammar(GRAMMAR, program_name, args);
  if (outcome.kind != ParseKind::Run) return {outcome.kind, std::nullopt, std::move(outcome.text)};
  // A subcommand is required, so a run always has one; its required options and positionals
  // are present.
  return {ParseKind::Run, command_of(*outcome.match), {}};
}

}  // namespace qv
