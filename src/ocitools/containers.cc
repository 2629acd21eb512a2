// The container tools: jails whose names carry an OCI prefix, through the
// jail layer, which blocks: each body runs on the workers. None of them
// reaches the engine.
#include "agentsvc/tools_helpers.h"
#include "hostsys/oci/oci.h"
#include "ocitools/tools.h"
#include "preflight/preflight.h"

namespace quillfen::ocitools {
namespace {

using agentsvc::Spec;
using agentsvc::ToolCall;

// The id parameter that get, start, stop and delete share, so all four send the caller to
// container.list for a name. Create doesn't use it, since its name isn't in any listing yet.
agentsvc::Param containerID() {
  return agentsvc::IDParam(
      "Container name", "Copy the name from container.list (oci.* jails). Example: \"app-api\".");
}

// The handler takes the containers by value and the runtime by reference, so it doesn't need `box`
// once this returns, while the runtime must outlive it. The other tools in the table capture in
// the same way.
Spec containerList(const Toolbox& box) {
  return {
      .Name = "container.list",
      .Description = "List OCI containers (jail-backed) via kernel jail_get.\n\nSTART HERE for "
                     "containers. Returns inventory with name/path/state.\nUse names as id for "
                     "get/start/stop/delete.\nNo arguments.",
      .Annotations = mcp::ReadOnlyTool("List containers"),
      .OutputSchema = agentsvc::InventorySchema(agentsvc::ListOf(ContainerSchema())),
      .Handler = agentsvc::OnWorkers([&rt = box.Runtime, containers = box.Containers](const ToolCall&)
          -> Result<json::value> {
        auto list = containers->List();
        // A listing that fails is an error, not an empty inventory, which would claim that the
        // host has no containers.
        if (!list) return Fail(list.error());
        const agentsvc::AgentStamp s = rt.Stamp();
        // The host's id and name go onto the records before they become JSON; stamped afterwards,
        // they would be missing from the answer.
        domain::StampContainers(*list, s.HostID, s.Hostname);
        const auto count = static_cast<int64_t>(list->size());
        const json::storage_ptr arena = AnswerArena();
        // The array and its envelope share one arena: Boost.JSON moves a value in constant time
        // only between equal storages and otherwise copies it deeply. An empty list gives an empty
        // array with count 0.
        return rt.Envelope("container", json::value_from(*list, arena), count, arena);
      }),
  };
}

Spec containerGet(const Toolbox& box) {
  return {
      .Name = "container.get",
      .Description = "Get one OCI container by name.\n\nid from container.list. Returns stamped "
                     "container record.",
      .Params = {containerID()},
      .Annotations = mcp::ReadOnlyTool("Get container"),
      .OutputSchema = agentsvc::InventorySchema(ContainerSchema()),
      .Handler = agentsvc::OnWorkers([&rt = box.Runtime, containers = box.Containers](const ToolCall& call)
          -> Result<json::value> {
        auto args = call.Decode();
        if (!args) return Fail(args.error());
        // Whatever error the lookup gives ends the call, so a caller never gets an empty record in
        // place of a container.
        auto c = containers->Get(args->Text("id"));
        if (!c) return Fail(c.error());
        const json::storage_ptr arena = AnswerArena();
        // The payload is the record itself, not an array of one, to match the output schema, and
        // its count is therefore fixed at 1. The record is moved out of `c`, which must not be
        // read after this.
        return rt.Envelope("container", json::value_from(stamped(rt, std::move(*c)), arena), 1,
                           arena);
      }),
  };
}

// The jail layer judges name and path: the schema's marks only advise.
Spec containerCreate(const Toolbox& box) {
  return {
      .Name = "container.create",
      .Description = "Create an oci.* jail via jail_set(2).\n\nRequired: name (container name), "
                     "path (absolute rootfs on host).\nOptional: hostname.\nFlow after create: "
                     "container.get to verify; container.stop / container.delete to "
                     "remove.\nNot docker/podman CLI.",
      .Params = {{.Name = "name",
                  .Help = "Container name (id for later tools). Example: \"app-api\".",
                  .Required = true,
                  .Advisory = true},
                 {.Name = "path",
                  .Help = "Absolute host path to the container root filesystem. Must exist.",
                  .Required = true,
                  .Advisory = true},
                 {.Name = "hostname", .Help = "Optional hostname inside the container."}},
      // A second create of the same name fails.
      .Annotations = mcp::ToolAnnotations{.Title = "Create container",
                                          .ReadOnlyHint = false,
                                          .DestructiveHint = false,
                                          .IdempotentHint = false,
                                          .OpenWorldHint = false},
      .OutputSchema = agentsvc::ReceiptSchema({{"container", ContainerSchema()}}),
      .Handler = agentsvc::OnWorkers([&rt = box.Runtime, containers = box.Containers](const ToolCall& call)
          -> Result<json::value> {
        auto args = call.Decode();
        if (!args) return Fail(args.error());
        auto c = containers->Create(args->Text("name"), args->Text("path"), args->Text("hostname"));
        if (!c) return Fail(c.error());
        domain::Container made = stamped(rt, std::move(*c));
        // The task takes its name from the record that Create answered, not from the argument, so
        // both halves of the receipt name the same container even where the two differ.
        const std::string note = made.Meta.Name;
        return json::value_from(answer{
            {"agent", identity(rt)},
            {"container", json::value_from(made)},
            {"task", json::value_from(agentsvc::AcceptedTask("container.create", note))},
        });
      }),
  };
}

// On jails starting only checks presence, but it stays the start operation:
// a read-only server must not offer it.
Spec containerStart(const Toolbox& box) {
  return {
      .Name = "container.start",
      .Description = "Start / ensure an OCI container is present.\n\nid = name from "
                     "container.list.\nJail-backed: start is a presence check that the container "
                     "jail exists.",
      .Params = {containerID()},
      .Annotations = mcp::ToolAnnotations{.Title = "Start container",
                                          .ReadOnlyHint = false,
                                          .DestructiveHint = false,
                                          .IdempotentHint = true,
                                          .OpenWorldHint = false},
      .OutputSchema = agentsvc::ReceiptSchema(),
      .Handler = agentsvc::OnWorkers([&rt = box.Runtime, containers = box.Containers](const ToolCall& call)
          -> Result<json::value> {
        auto args = call.Decode();
        if (!args) return Fail(args.error());
        const std::string& id = args->Text("id");
        // Jails run as long as they exist: starting is making sure it does.
        if (auto c = containers->Get(id); !c) return Fail(c.error());
        // Nothing was changed to get here, so starting a present container twice gives a receipt
        // for the same action and id both times, as the idempotent hint promises.
        return json::value_from(answer{
            {"agent", identity(rt)},
            {"task", json::value_from(agentsvc::AcceptedTask("container.start", id))},
        });
      }),
  };
}

// removeHandler serves stop and delete alike: removing the jail from the
// kernel is the only way a container ends.
agentsvc::BlockingBody removeHandler(const Toolbox& box, std::string action) {
  // `action` ends up only in the receipt: "container.stop" and "container.delete" make the same
  // Stop call and differ in the task they report. The body serves many calls, so it reads `action`
  // and never moves from it.
  return [&rt = box.Runtime, containers = box.Containers,
          action = std::move(action)](const ToolCall& call) -> Result<json::value> {
    auto args = call.Decode();
    if (!args) return Fail(args.error());
    const std::string& id = args->Text("id");
    // The removal comes before the receipt is built, so a failed one answers with its error and no
    // accepted task.
    if (auto r = containers->Stop(id); !r) return Fail(r.error());
    return json::value_from(answer{
        {"agent", identity(rt)},
        {"task", json::value_from(agentsvc::AcceptedTask(action, id))},
    });
  };
}

// Start can't undo this: container.start only looks the name up, so a stopped container has to be
// made again with container.create. That is why stop carries the same removal hint as delete.
Spec containerStop(const Toolbox& box) {
  return {
      .Name = "container.stop",
      .Description = "Stop an OCI container (jail_remove).\n\nid = name from "
                     "container.list.\nRemoves the jail from the kernel.",
      .Params = {containerID()},
      .Annotations = RemovalHint("Stop container"),
      .OutputSchema = agentsvc::ReceiptSchema(),
      .Handler = agentsvc::OnWorkers(removeHandler(box, "container.stop")),
  };
}

// Delete is not a second step after stop. Both run the same removal, so a delete that follows a
// stop asks for a jail that is already gone.
Spec containerDelete(const Toolbox& box) {
  return {
      .Name = "container.delete",
      .Description = "Delete an OCI container (same kernel remove path as stop).\n\nid = name "
                     "from container.list.",
      .Params = {containerID()},
      .Annotations = RemovalHint("Delete container"),
      .OutputSchema = agentsvc::ReceiptSchema(),
      .Handler = agentsvc::OnWorkers(removeHandler(box, "container.delete")),
  };
}

// The pre-flight always answers go, whatever action and id were chosen, so
// it reads no arguments.
Spec containerPreflight(const Toolbox& box) {
  // The body touches neither the jail layer nor the engine, so it goes through FromMemory, while
  // the other container tools need OnWorkers because their calls block. The action list matches
  // the six other tools in the table and has to be kept in step with them.
  Spec s = agentsvc::PreflightSpec(
      "container", {"list", "get", "create", "start", "stop", "delete"}, std::nullopt,
      agentsvc::FromMemory([&rt = box.Runtime](const ToolCall&) -> Result<json::value> {
        return json::value_from(answer{
            {"agent", identity(rt)},
            {"preflight", json::value_from(preflight::OK())},
        });
      }));
  // These assignments replace whatever PreflightSpec put in the same fields, so they have to
  // follow it.
  s.Description =
      "Preflight before a container lifecycle action.\n\nPick action from the enum; optional id = "
      "container name from container.list.";
  s.Annotations = mcp::ReadOnlyTool("Container preflight");
  s.OutputSchema = PreflightAnswerSchema();
  return s;
}

// The entries are functions, not finished specs, which lets the table be constexpr and leaves each
// spec to be built once a Toolbox exists. A tool left out of it is not offered through
// ContainerTools.
constexpr ToolFunc containerTools[] = {
    containerList, containerGet,    containerCreate,    containerStart,
    containerStop, containerDelete, containerPreflight,
};

}  // namespace

// The span points at an array with static storage, so it stays valid for the whole run and callers
// own nothing.
std::span<const ToolFunc> ContainerTools() { return containerTools; }

}  // namespace quillfen::ocitools
