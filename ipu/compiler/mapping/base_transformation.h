// The base of every pipeline transformation: built on the caller's stack with the pipeline and what
// the transformation needs, run once through Transform, destroyed.
#ifndef IPU_COMPILER_MAPPING_BASE_TRANSFORMATION_H_
#define IPU_COMPILER_MAPPING_BASE_TRANSFORMATION_H_

class Pipeline;

namespace mapping {

class BaseTransformation {
 public:
  explicit BaseTransformation(Pipeline* pipeline) : pipeline_(pipeline) {}
  virtual ~BaseTransformation() = default;
  BaseTransformation(const BaseTransformation&) = delete;
  BaseTransformation& operator=(const BaseTransformation&) = delete;

  // Rewrites the pipeline in place.
  virtual void Transform() = 0;

 protected:
  Pipeline* pipeline_;  // not owned
};

}  // namespace mapping

#endif  // IPU_COMPILER_MAPPING_BASE_TRANSFORMATION_H_
