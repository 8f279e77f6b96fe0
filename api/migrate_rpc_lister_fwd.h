// Declarations of the MigrationService request and answer messages, for headers of its server and
// its client that name them without pulling in the generated code (of either build of the schema).
#pragma once

namespace api {
class ReceiveExecutedJobInfoRequest;
class ReceiveExecutedJobInfoResponse;
class ReceiveFragRequest;
class ReceiveFragResponse;
class ReceiveFragResultRequest;
class ReceiveFragResultResponse;
class NextSpeedRequest;
class NextSpeedResponse;
class ReceiveTaskFlowConsumeRequest;
class ReceiveTaskFlowConsumeResponse;
class ReceiveTaskInfoRequest;
class ReceiveTaskInfoResponse;
class ReceiveTaskQpsConsumeRequest;
class ReceiveTaskQpsConsumeResponse;
class ReceiveTaskStateRequest;
class ReceiveTaskStateResponse;
class ReceiveWorkRequest;
class ReceiveWorkResponse;
}  // namespace api
