// Program::Clone: a copy of a program made by printing it and reading the text back.
#include <iostream>
#include <iterator>
#include <string>

#include "base/logging.h"
#include "ipu/compiler/representation/parser_util.h"
#include "ipu/compiler/representation/pipeline.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/translation/preload_buffer_selection.h"

// Copies a program by printing it and parsing the text into a temporary pipeline, whose single
// stage yields the clone. The checks on name, instruction count and symbol count come first,
// because the steps after them pair old and new instructions by position. State held outside the
// reparsed instructions is then copied from this object: operand names in the shared pipeline
// table, flags, traversal method, buffer access data and the pipeline pointer. A failed parse or
// check ends the process, so callers never get null.
Program* Program::Clone(int32_t clone_number) const {
  const std::string program_string = ToString(false, true);
  Pipeline pipeline;
  std::string error;
  if (!ParsePipelineFromString(program_string, &pipeline, &error)) {
    std::cerr << program_string << std::endl;
    LOG(FATAL) << "Error parsing program: " << error;
  }
  CHECK(1 == pipeline.stages().size());
  // A DMA stage has no program: reading it stops the program.
  Program* cloned_program = pipeline.stages()[0]->program();
  CHECK_EQ(name_, cloned_program->name_);
  // Equal counts let the operand walk below advance both iterators while testing only the old one
  // for its end.
  CHECK_EQ(instructions_.size(), cloned_program->instructions_.size());
  CHECK_EQ(symbol_table_.symbols().size(), cloned_program->symbol_table().symbols().size());

  // With number 0 the result reports is_cloned() as false, though its operand names would still
  // get "@0".
  cloned_program->clone_number_ = clone_number;
  const std::string suffix = "@" + std::to_string(clone_number);
  // The operands the pipeline's table names get the same names, marked with the clone number.
  if (pipeline_ != nullptr) {
    Pipeline::OperandTable& table = pipeline_->mutable_operand_table();
    auto new_it = cloned_program->instructions_.begin();
    for (auto old_it = instructions_.begin(); old_it != instructions_.end(); ++old_it, ++new_it) {
      const Instruction* old_inst = *old_it;
      const Instruction* new_inst = *new_it;
      // The clone may have fewer outputs than the original but not more; old outputs past the
      // clone's last one are skipped.
      CHECK_LE(new_inst->output_operands_.size(), old_inst->output_operands_.size());
      for (size_t i = 0; i < old_inst->output_operands_.size() && i < new_inst->output_operands_.size(); ++i) {
        auto entry = table.find(old_inst->output_operands_[i]->id());
        if (entry == table.end()) continue;
        OperandRecord record = entry->second;
        record.name += suffix;
        // The table is keyed by operand id, so the clone's operand gets its own entry and the
        // original's stays: "x" with clone number 2 adds "x@2".
        table[new_inst->output_operands_[i]->id()] = record;
      }
    }
  }

  cloned_program->comments_ = comments_;
  cloned_program->has_block_gates_ = has_block_gates_;
  cloned_program->has_split_lifetimes_ = has_split_lifetimes_;
  cloned_program->traversal_method_ = traversal_method_;

  CHECK(cloned_program->properties().HasStringProperty(
      representation::kPreloadBufferList));
  translation::ApplyPreloadBufferList(cloned_program);

  for (const InputOutputBuffer& buffer : buffers_) {
    InputOutputBuffer* cloned_buffer = cloned_program->GetIOBufferWithName(buffer.name_);
    CHECK(cloned_buffer != nullptr) << "No buffer " << buffer.name_ << " in the clone of " << name_;
    cloned_buffer->in_access_ = buffer.in_access_;
    cloned_buffer->out_access_ = buffer.out_access_;
    cloned_buffer->input_access_iteration_ = buffer.input_access_iteration_;
    cloned_buffer->output_access_iteration_ = buffer.output_access_iteration_;
    cloned_buffer->scale_factor_x_ = buffer.scale_factor_x_;
    // The copied factor would otherwise still point to an operand of the original program.
    cloned_buffer->scale_factor_x_.buffer_operand_ = nullptr;
    cloned_buffer->scale_factor_y_ = buffer.scale_factor_y_;
    cloned_buffer->scale_factor_y_.buffer_operand_ = nullptr;
  }
  cloned_program->has_buffer_access_lists_ = has_buffer_access_lists_;
  cloned_program->buffer_access_list_1_ = buffer_access_list_1_;
  cloned_program->buffer_access_list_2_ = buffer_access_list_2_;
  cloned_program->pipeline_ = pipeline_;
  // The parser's pipeline goes; its stage did not own the program.
  return cloned_program;
}
