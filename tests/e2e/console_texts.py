"""Texts the program prints that several suites compare against."""

ADDRESS = "yox-apm-agent.yorlix-collector-agent.svc.cluster.local"
RULE = "=" * 50
BANNER = "[INFO] Yorlix APM Agent v1.0.0\n" + RULE + "\n\n"


def announcement(gateway, ou, cluster):
    return (f"Deploying APM agent...\n  Gateway IP: {gateway}\n  Organizational Unit: {ou}\n"
            f"  Cluster Name: {cluster}\n\nApps can send OTLP to:\n  gRPC: {ADDRESS}:4317\n"
            f"  HTTP: http://{ADDRESS}:4318\n\n")


def report(deployment_rows, pod_rows):
    """The status report around the two listings' output."""
    return f"""
{RULE}
APM Agent Deployment Status
{RULE}

Deployment status:
{deployment_rows}
Pod status:
{pod_rows}
{RULE}
Useful Commands
{RULE}

  View logs:
    kubectl logs -n yorlix-collector-agent -l app=yox-apm-agent --tail=100 -f

  OTLP endpoints (from within the cluster):
    gRPC: {ADDRESS}:4317
    HTTP: http://{ADDRESS}:4318

  Delete deployment:
    kubectl delete deployment yox-apm-agent -n yorlix-collector-agent
    kubectl delete configmap yox-apm-agent-config -n yorlix-collector-agent
    kubectl delete service yox-apm-agent -n yorlix-collector-agent

"""
