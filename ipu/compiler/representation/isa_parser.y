/* The grammar of the text form: one or more programs, each a header line, a kind line and a list of
   labels, directives and statements. The actions live in isa_reader.cc; an action that finds an
   error in the text ends the parse (there is no error recovery). */
%define api.prefix {isa_}
%define api.token.prefix {TOK_}
/* A rule is reduced without looking at the next token only where nothing else can follow, so that
   a program is handed to the pipeline only when a valid token follows it. */
%define lr.default-reduction consistent

%code requires {
#include <cstdint>
#include <string>

#include "ipu/compiler/representation/isa_reader.h"

class Operand;

// A range "[" low ".." high "]".
struct IsaRange {
  int64_t low;
  int64_t high;
};
}

%code {
#include <memory>

int isa_lex();
void isa_error(const char* message);

namespace {

// The numbers of the ".buffer_mapping" being read.
isa_reader::MappingNumbers mapping_numbers;

// Takes over a text value of the scanner.
std::string Take(std::string* text) {
  std::unique_ptr<std::string> owned(text);
  return *owned;
}

}  // namespace

#define REQUIRE(action) \
  do {                  \
    if (!(action)) YYABORT; \
  } while (0)
}

%union {
  int64_t integer;
  uint64_t magnitude;
  isa_reader::FloatLiteral real;
  isa_reader::RegisterLiteral reg;
  std::string* text;
  Operand* operand;
  isa_reader::AddressValue address;
  IsaRange range;
}

%token <integer> MODIFIER OPCODE POSITION SHIFT_POSITION PRED_CONST SPRED_CONST BUFFER_KIND DATA_KIND
%token <magnitude> INTEGER
%token <real> FLOAT
%token <reg> REGISTER DEPENDENCY
%token <text> KEY NAME HEADER STRING
%token NULL PNULL ZERO PATCH INTERNAL MEMIMM SRC
%token ARROW "<-"
%token VISA PISA
%token MAPPING_UNKNOWN MAPPING_FULLWIDTH MAPPING_SLIDING MAPPING_CONSTANT
%token D_BUFFER D_BUFFER_IMAGE_REGION D_EXTERNAL_TYPE D_SYMBOL_BOUND D_PARTITION D_BUFFER_MAPPING
%token D_POSITIONAL_DIRECTIVE D_PROPERTY D_SET

%type <integer> sign signed_int
%type <real> bound
%type <operand> simple_operand
%type <address> address
%type <range> range
%type <text> set_buffer

%destructor { delete $$; } <text>

%%

pipeline_text
  : program
  | pipeline_text program
  ;

program
  : program_header program_body        { REQUIRE(isa_reader::EndProgram()); }
  ;

program_header
  : HEADER                             { isa_reader::BeginProgram(Take($1)); }
  ;

program_body
  : VISA                               { isa_reader::SetProgramType(0); } visa_list
  | PISA                               { isa_reader::SetProgramType(1); } pisa_list
  | %empty
  ;

visa_list
  : %empty
  | visa_list visa_item
  ;

visa_item
  : label
  | directive
  | instruction ';'                    { REQUIRE(isa_reader::ConnectTopInstruction());
                                         REQUIRE(isa_reader::FinishVisaStatement()); }
  ;

pisa_list
  : %empty
  | pisa_list pisa_item
  ;

pisa_item
  : label
  | directive
  | vliw_word ';'                      { REQUIRE(isa_reader::FinishVliwWord()); }
  ;

vliw_word
  : instruction                        { REQUIRE(isa_reader::ConnectTopInstruction()); }
  | vliw_word '|' instruction          { REQUIRE(isa_reader::ConnectTopInstruction()); }
  ;

label
  : KEY                                { REQUIRE(isa_reader::AddLabel(Take($1))); }
  ;

instruction
  : opcode_part
  | opcode_part arrow operand_list
  | opcode_part operand_list arrow operand_list
  | opcode_part operand_list           { isa_reader::StartInputs(); }
  ;

arrow
  : "<-"                               { isa_reader::StartInputs(); }
  ;

opcode_part
  : opcode_with_modifiers
  | opcode '.' opcode_with_modifiers   { REQUIRE(isa_reader::MakePair(true)); }
  | opcode_with_modifiers '&' opcode_with_modifiers
                                       { REQUIRE(isa_reader::MakePair(false)); }
  ;

opcode_with_modifiers
  : opcode
  | opcode '.' modifier_list
  ;

modifier_list
  : modifier
  | modifier_list '.' modifier
  ;

modifier
  : MODIFIER                           { REQUIRE(isa_reader::ApplyModifier($1)); }
  ;

opcode
  : OPCODE                             { REQUIRE(isa_reader::PushOpcode($1)); }
  ;

operand_list
  : operand
  | operand_list ',' operand
  ;

operand
  : simple_operand                     { isa_reader::AppendOperand($1); }
  | address                            { isa_reader::AppendAddress($1); }
  | NAME '[' simple_operand ']'        { isa_reader::AppendOperand(isa_reader::MakeSymbol(Take($1)));
                                         isa_reader::AppendOperand($3); }
  | NAME address address '[' simple_operand ']'
                                       { isa_reader::AppendOperand(isa_reader::MakeSymbol(Take($1)));
                                         isa_reader::AppendAddress($2);
                                         isa_reader::AppendAddress($3);
                                         isa_reader::AppendOperand($5); }
  | signed_int address address '[' simple_operand ']'
                                       { isa_reader::AppendOperand(isa_reader::MakeConstant($1));
                                         isa_reader::AppendAddress($2);
                                         isa_reader::AppendAddress($3);
                                         isa_reader::AppendOperand($5); }
  | FLOAT address address '[' simple_operand ']'
                                       { isa_reader::AppendOperand(isa_reader::MakeConstant($1.bits));
                                         isa_reader::AppendAddress($2);
                                         isa_reader::AppendAddress($3);
                                         isa_reader::AppendOperand($5); }
  ;

simple_operand
  : REGISTER                           { $$ = isa_reader::MakeRegister($1); }
  | DEPENDENCY                         { $$ = isa_reader::MakeDependency($1); }
  | signed_int                         { $$ = isa_reader::MakeConstant($1); }
  | FLOAT                              { $$ = isa_reader::MakeConstant($1.bits); }
  | PRED_CONST                         { $$ = isa_reader::MakePredicateConstant($1); }
  | SPRED_CONST                        { $$ = isa_reader::MakeScalarPredicateConstant($1); }
  | MEMIMM '(' signed_int ')'          { $$ = isa_reader::MakeMemImm($3); }
  | SRC signed_int                     { $$ = isa_reader::MakeSourceEncoded($2); }
  | NULL                               { $$ = isa_reader::MakeNull(); }
  | PNULL                              { $$ = isa_reader::MakePredicateNull(); }
  | ZERO                               { $$ = isa_reader::MakeZero(); }
  | PATCH signed_int                   { $$ = isa_reader::MakePatch($2); }
  | INTERNAL signed_int                { $$ = isa_reader::MakeInternalConstant($2); }
  | POSITION                           { $$ = isa_reader::MakePosition($1); }
  | SHIFT_POSITION                     { $$ = isa_reader::MakeScalarPosition($1); }
  | NAME                               { $$ = isa_reader::MakeSymbol(Take($1)); }
  | STRING                             { $$ = isa_reader::MakeString(Take($1)); }
  ;

address
  : '[' simple_operand ']'             { $$ = {$2, nullptr, nullptr, nullptr}; }
  | '[' simple_operand '*' simple_operand ']'
                                       { $$ = {$2, $4, nullptr, nullptr}; }
  | '[' simple_operand '*' simple_operand '+' simple_operand ']'
                                       { $$ = {$2, $4, $6, nullptr}; }
  | '[' simple_operand '+' simple_operand ']'
                                       { $$ = {$2, nullptr, $4, nullptr}; }
  | '[' simple_operand '/' simple_operand ']'
                                       { $$ = {$2, nullptr, nullptr, $4}; }
  | '[' '(' simple_operand '+' simple_operand ')' '/' simple_operand ']'
                                       { $$ = {$3, nullptr, $5, $8}; }
  | '[' '(' simple_operand '*' simple_operand '+' simple_operand ')' '/' simple_operand ']'
                                       { $$ = {$3, $5, $7, $10}; }
  ;

sign
  : '+'                                { $$ = 1; }
  | '-'                                { $$ = -1; }
  ;

signed_int
  : INTEGER                            { $$ = isa_reader::SignedValue($1, 1); }
  | sign INTEGER                       { $$ = isa_reader::SignedValue($2, $1); }
  ;

bound
  : signed_int                         { $$.bits = $1; $$.value = static_cast<double>($1); }
  | FLOAT                              { $$ = $1; }
  ;

range
  : '[' signed_int '.' '.' signed_int ']'
                                       { $$ = {$2, $5}; }
  ;

directive
  : D_SET NAME '=' signed_int          { REQUIRE(isa_reader::SetSymbol(Take($2), $4)); }
  | D_SET NAME '=' FLOAT               { REQUIRE(isa_reader::SetSymbol(Take($2), $4.bits)); }
  | D_SET NAME '=' signed_int set_buffer '[' signed_int ']'
                                       { REQUIRE(isa_reader::SetLateBoundSymbol(Take($2), $4, Take($5), $7)); }
  | D_SET NAME '=' FLOAT set_buffer '[' signed_int ']'
                                       { REQUIRE(isa_reader::SetLateBoundSymbol(Take($2), $4.bits, Take($5), $7)); }
  | D_EXTERNAL_TYPE NAME DATA_KIND INTEGER
                                       { REQUIRE(isa_reader::SetExternalType(Take($2), $3, $4)); }
  | D_PARTITION NAME '/' INTEGER ',' INTEGER
                                       { REQUIRE(isa_reader::SetPartition(Take($2), $4, $6)); }
  | D_PROPERTY NAME '=' signed_int     { REQUIRE(isa_reader::SetIntegerProperty(Take($2), $4)); }
  | D_PROPERTY NAME '=' string_list    { REQUIRE(isa_reader::SetStringProperty(Take($2))); }
  | D_POSITIONAL_DIRECTIVE NAME '=' signed_int
                                       { REQUIRE(isa_reader::SetPositionalDirective(Take($2), $4)); }
  | D_SYMBOL_BOUND NAME bound bound    { REQUIRE(isa_reader::AddSymbolBound(Take($2), $3.value, $4.value)); }
  | D_BUFFER_IMAGE_REGION NAME signed_int signed_int signed_int signed_int
                                       { REQUIRE(isa_reader::SetBufferImageRegion(Take($2), $3, $4, $5, $6)); }
  | D_BUFFER NAME BUFFER_KIND '[' signed_int ']' '.' modifier_list
      signed_int '/' signed_int ':' signed_int '/' signed_int range range range range range
      signed_int signed_int signed_int
                                       { isa_reader::BufferNumbers numbers;
                                         numbers.id = $5;
                                         numbers.scale_x = $9;
                                         numbers.divisor_x = $11;
                                         numbers.scale_y = $13;
                                         numbers.divisor_y = $15;
                                         const IsaRange ranges[5] = {$16, $17, $18, $19, $20};
                                         for (int i = 0; i < 5; ++i) {
                                           numbers.ranges[i][0] = ranges[i].low;
                                           numbers.ranges[i][1] = ranges[i].high;
                                         }
                                         numbers.base_address = $21;
                                         numbers.count = $22;
                                         numbers.element_width = $23;
                                         REQUIRE(isa_reader::AddBuffer(Take($2), $3, numbers)); }
  | D_BUFFER NAME BUFFER_KIND '[' signed_int ']' '.' modifier_list
      range '/' INTEGER ',' INTEGER signed_int signed_int signed_int
                                       { REQUIRE(isa_reader::AddLutBuffer(Take($2), $3, $5, $9.low, $9.high, $11, $13,
                                                                          $14, $15, $16)); }
  | D_BUFFER_MAPPING mapping           { }
  ;

set_buffer
  : NAME                               { $$ = $1; isa_reader::MakeSymbol(*$1); }
  | NULL                               { $$ = new std::string("null"); }
  ;

string_list
  : STRING                             { isa_reader::AddPropertyString(Take($1)); }
  | string_list ',' STRING             { isa_reader::AddPropertyString(Take($3)); }
  ;

mapping
  : NAME '[' signed_int ':' signed_int ':' signed_int ']' mapping_tail
                                       { isa_reader::MappingNumbers& numbers = mapping_numbers;
                                         numbers.region[0] = $3;
                                         numbers.region[1] = $5;
                                         numbers.region[2] = $7;
                                         numbers.region[3] = 0;
                                         numbers.region[4] = 0;
                                         REQUIRE(isa_reader::AddBufferMapping(Take($1), numbers)); }
  | NAME '[' signed_int ':' signed_int ':' signed_int ':' signed_int ':' signed_int ']' mapping_tail
                                       { isa_reader::MappingNumbers& numbers = mapping_numbers;
                                         numbers.region[0] = $3;
                                         numbers.region[1] = $5;
                                         numbers.region[2] = $7;
                                         numbers.region[3] = $9;
                                         numbers.region[4] = $11;
                                         REQUIRE(isa_reader::AddBufferMapping(Take($1), numbers)); }
  ;

mapping_tail
  : KEY MAPPING_UNKNOWN KEY signed_int
      { delete $1; delete $3;
        mapping_numbers = {};
        mapping_numbers.kind = 0;
        mapping_numbers.base_address = $4; }
  | KEY MAPPING_FULLWIDTH KEY signed_int KEY signed_int KEY signed_int
      { delete $1; delete $3; delete $5; delete $7;
        mapping_numbers = {};
        mapping_numbers.kind = 1;
        mapping_numbers.params[0] = $4;
        mapping_numbers.params[1] = $6;
        mapping_numbers.base_address = $8; }
  | KEY MAPPING_SLIDING KEY signed_int KEY signed_int KEY signed_int KEY signed_int KEY signed_int KEY signed_int
      { delete $1; delete $3; delete $5; delete $7; delete $9; delete $11; delete $13;
        mapping_numbers = {};
        mapping_numbers.kind = 2;
        mapping_numbers.params[0] = $4;
        mapping_numbers.params[1] = $6;
        mapping_numbers.params[2] = $8;
        mapping_numbers.params[3] = $10;
        mapping_numbers.params[4] = $12;
        mapping_numbers.base_address = $14; }
  | KEY MAPPING_CONSTANT KEY signed_int KEY signed_int
      { delete $1; delete $3; delete $5;
        mapping_numbers = {};
        mapping_numbers.kind = 3;
        mapping_numbers.params[0] = $4;
        mapping_numbers.base_address = $6; }
  ;

%%

void isa_error(const char* message) { isa_reader::ReportError(message); }

namespace isa_reader {

int RunParser() { return isa_parse(); }

}  // namespace isa_reader
