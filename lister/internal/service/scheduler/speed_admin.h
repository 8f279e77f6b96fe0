// The bandwidth allocator as the frag scheduler sees it: the three moments of a job's life that
// concern it. The scheduler is the only caller, so every registration, update and removal of a
// job reaches the allocator in the order the job table made them.
#pragma once

#include <memory>
#include <string>

namespace lister::service::models::task {
class Task;
}

namespace lister::service::scheduler {

class SpeedAdmin {
 public:
  virtual ~SpeedAdmin() = default;
  // A job to split bandwidth for; a job known already is left as it is.
  virtual void AddTask(const std::shared_ptr<models::task::Task>& task) = 0;
  // Forgets the job and every grant made for it.
  virtual void DelTask(const std::string& jobId) = 0;
  // The job's limits changed: its total is read again.
  virtual void UpdateTask(const std::shared_ptr<models::task::Task>& task) = 0;
};

}  // namespace lister::service::scheduler
