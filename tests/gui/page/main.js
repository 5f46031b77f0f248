// Stand-in page script: shows the agent status, polled every 4000 ms.
const CONSOLE = "@VELMORA_CONSOLE@";
const SUPPORT_MAIL = "@VELMORA_SUPPORT_MAIL@";
const { invoke } = window.__BRIDGE__;

async function refresh() {
  try {
    document.getElementById("status").textContent = JSON.stringify(await invoke("agent_status"));
  } catch (error) {
    document.getElementById("status").textContent = String(error);
  }
}

refresh();
setInterval(refresh, 4000);
